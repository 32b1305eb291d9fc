import { ArrowSquareOutIcon, HeartIcon } from "@phosphor-icons/react";
import { useEffect, useState } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import { Badge, Button, Card } from "../../components";
import { cx } from "../../components/cx";
import { euro } from "../../format";
import {
  checkoutLabel,
  currentDonation,
  type Donation,
  donationAmounts,
  donationBadge,
  type DonationInterval,
  donationIntervals,
  donationThanks,
} from "./donations";

export function DonationsCard() {
  const backend = useBackend();
  const [donations, setDonations] = useState<Donation[] | null>(null);
  const [amount, setAmount] = useState<number>(500);
  const [interval, chooseInterval] = useState<DonationInterval>("month");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    backend.accountDonations().then(
      (list) => {
        if (live) setDonations(list as Donation[]);
      },
      (failure) => {
        if (live) setMessage(failureText(failure));
      },
    );
    return () => {
      live = false;
    };
  }, [backend]);

  const checkout = async () => {
    setBusy(true);
    setMessage(null);
    try {
      const reply = await backend.accountDonationCheckout(amount, interval);
      await backend.openUrl(reply.checkout_url);
      setMessage("Der Zahlungsdienst wurde im Browser geöffnet. Nach Abschluss erscheint dein Abo hier.");
    } catch (failure) {
      setMessage(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  // An earlier message stays while the portal is asked for.
  const portal = async () => {
    setBusy(true);
    try {
      const reply = await backend.accountDonationPortal();
      await backend.openUrl(reply.portal_url);
    } catch (failure) {
      setMessage(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const current = currentDonation(donations);
  return (
    <Card
      title="KESTAVON unterstützen"
      action={current ? <Badge tone="accent">{donationBadge(current)}</Badge> : undefined}
      className="flex h-full flex-col"
    >
      <div className="flex flex-col gap-4">
        {current ? (
          <>
            <p className="text-base text-secondary">{donationThanks(current)}</p>
            <div>
              <Button variant="secondary" size="sm" trailing={<ArrowSquareOutIcon />} loading={busy} disabled={busy} onClick={() => void portal()}>
                {busy ? "Öffne…" : "Abo verwalten"}
              </Button>
            </div>
          </>
        ) : (
          <>
            <p className="text-base text-secondary">
              KESTAVON bleibt kostenlos. Wer möchte, hilft mit einem freiwilligen Abo bei Servern und Weiterentwicklung.
              Jederzeit kündbar, Abwicklung über Stripe (SEPA, Karte, Apple/Google Pay).
            </p>
            <div className="flex flex-wrap items-center gap-3">
              <div role="group" aria-label="Betrag" className="flex flex-wrap gap-2">
                {donationAmounts.map((cents) => (
                  <button
                    key={cents}
                    type="button"
                    aria-pressed={amount === cents}
                    onClick={() => setAmount(cents)}
                    className={cx(
                      "kv-mono h-8 rounded-pill border px-3 text-sm transition-colors duration-[var(--kv-duration-fast)]",
                      amount === cents
                        ? "border-edge-accent bg-accent-soft text-primary"
                        : "border-subtle bg-surface2 text-secondary hover:text-primary",
                    )}
                  >
                    {euro(cents)}
                  </button>
                ))}
              </div>
              <div role="group" aria-label="Intervall" className="inline-flex gap-1 rounded-md bg-surface2 p-1">
                {donationIntervals.map((choice) => (
                  <button
                    key={choice.value}
                    type="button"
                    aria-pressed={interval === choice.value}
                    onClick={() => chooseInterval(choice.value)}
                    className={cx(
                      "h-7 rounded-sm px-3 text-sm font-medium transition-colors duration-[var(--kv-duration-fast)]",
                      interval === choice.value ? "bg-surface1 text-primary shadow-level1" : "text-secondary hover:text-primary",
                    )}
                  >
                    {choice.label}
                  </button>
                ))}
              </div>
            </div>
            <div>
              <Button
                leading={<HeartIcon />}
                trailing={<ArrowSquareOutIcon />}
                loading={busy}
                disabled={busy}
                onClick={() => void checkout()}
              >
                {busy ? "Öffne…" : checkoutLabel(amount, interval)}
              </Button>
            </div>
          </>
        )}
      </div>
      {message !== null && <p className="mt-auto pt-4 text-sm text-secondary">{message}</p>}
    </Card>
  );
}
