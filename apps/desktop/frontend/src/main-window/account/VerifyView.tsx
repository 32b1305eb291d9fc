import { CheckIcon } from "@phosphor-icons/react";
import { useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import { Badge, Button, Card, TextField } from "../../components";
import { sixDigits } from "../../format";
import { Enter } from "../../motion/Enter";
import type { Channel } from "./account-types";

const channels: { channel: Channel; title: string; text: string }[] = [
  {
    channel: "email",
    title: "E-Mail bestätigen",
    text: "Wir haben einen Code an deine E-Mail-Adresse geschickt (10 Minuten gültig).",
  },
  {
    channel: "phone",
    title: "Mobilnummer bestätigen",
    text: "Wir haben einen Code per SMS an deine Mobilnummer geschickt (10 Minuten gültig).",
  },
];

type PerChannel<T> = Record<Channel, T>;

export function VerifyView({ email, refresh }: { email: string; refresh: () => Promise<void> }) {
  const backend = useBackend();
  const [confirmed, setConfirmed] = useState<PerChannel<boolean>>({ email: false, phone: false });
  const [codes, setCodes] = useState<PerChannel<string>>({ email: "", phone: "" });
  const [messages, setMessages] = useState<PerChannel<string | null>>({ email: null, phone: null });
  const [confirming, setConfirming] = useState<Channel | null>(null);

  const say = (channel: Channel, text: string | null) => setMessages((current) => ({ ...current, [channel]: text }));

  const confirm = async (channel: Channel) => {
    setConfirming(channel);
    say(channel, null);
    try {
      const reply = (await backend.accountVerify(email, channel, codes[channel].trim())) as {
        email_verified?: unknown;
        phone_verified?: unknown;
        status?: unknown;
      };
      setConfirmed({ email: reply.email_verified === true, phone: reply.phone_verified === true });
      if (reply.status === "active") await refresh();
    } catch (failure) {
      say(channel, failureText(failure));
    } finally {
      setConfirming(null);
    }
  };

  const resend = async (channel: Channel) => {
    try {
      const reply = (await backend.accountResend(email, channel)) as { delivery?: unknown };
      say(
        channel,
        reply?.delivery === "sent" ? "Neuer Code gesendet." : "Zustellung fehlgeschlagen. Bitte später erneut versuchen.",
      );
    } catch (failure) {
      say(channel, failureText(failure));
    }
  };

  return (
    <>
      <Enter>
        <p className="text-base text-secondary">
          {"Konto "}
          <span className="kv-mono text-primary">{email}</span>
          {": Bitte beide Codes eingeben. Erst danach ist das Konto aktiv."}
        </p>
      </Enter>
      <div className="grid grid-cols-1 gap-5 lg:grid-cols-2">
        {channels.map(({ channel, title, text }) => (
          <Enter key={channel}>
            <Card
              title={title}
              action={confirmed[channel] ? <Badge tone="accent">Bestätigt</Badge> : undefined}
              data-channel={channel}
            >
              {confirmed[channel] ? (
                <p className="flex items-center gap-1 text-base text-primary">
                  <CheckIcon aria-hidden="true" className="text-accent" />
                  {" Bestätigt."}
                </p>
              ) : (
                <div className="flex flex-col gap-4">
                  <p className="text-base text-secondary">{text}</p>
                  <TextField
                    label="Sechsstelliger Code"
                    mono
                    inputMode="numeric"
                    autoComplete="one-time-code"
                    value={codes[channel]}
                    onChange={(event) => {
                      const code = sixDigits(event.target.value);
                      setCodes((current) => ({ ...current, [channel]: code }));
                    }}
                  />
                  <div className="flex flex-wrap items-center gap-2">
                    <Button
                      loading={confirming === channel}
                      disabled={codes[channel].length !== 6 || confirming !== null}
                      onClick={() => void confirm(channel)}
                    >
                      {confirming === channel ? "Bestätige…" : "Bestätigen"}
                    </Button>
                    <Button variant="ghost" size="sm" onClick={() => void resend(channel)}>
                      Code erneut senden
                    </Button>
                  </div>
                  {messages[channel] !== null && <p className="text-sm text-secondary">{messages[channel]}</p>}
                </div>
              )}
            </Card>
          </Enter>
        ))}
      </div>
      <Enter>
        <Button variant="ghost" size="sm" onClick={() => void refresh()}>
          Zurück zur Anmeldung
        </Button>
      </Enter>
    </>
  );
}
