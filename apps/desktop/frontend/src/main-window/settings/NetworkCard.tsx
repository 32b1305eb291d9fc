import { useEffect, useState, type FormEvent } from "react";
import { useBackend } from "../../client/context";
import { failureText } from "../../client/errors";
import type { Settings } from "../../client/types";
import { Button, Card, StatusDot, TextField } from "../../components";
import { emptySettings, storedValue, type TextSetting } from "./settings-form";

// `placeholder` stands where the build names no default; `fromDefaults`
// fields show the build's value instead when there is one.
const fields: {
  field: TextSetting;
  label: string;
  placeholder: string;
  fromDefaults?: boolean;
  hint?: string;
  mono?: boolean;
}[] = [
  { field: "device_name", label: "Gerätename", placeholder: "z. B. Office-PC", hint: "So sehen dich andere Geräte." },
  { field: "rendezvous_addr", label: "Rendezvous-Server (host:port)", placeholder: "host:21116", fromDefaults: true, mono: true },
  {
    field: "rendezvous_key_hex",
    label: "Serverschlüssel (64 Hex-Zeichen)",
    placeholder: "ab12…",
    hint: "Wird beim Start des Rendezvous-Servers ausgegeben; schützt vor gefälschten Servern.",
    mono: true,
  },
  {
    field: "api_url",
    label: "Konto-API (https://…)",
    placeholder: "https://host",
    fromDefaults: true,
    hint: "Server für Konten, Geräteverwaltung und TURN-Zugang.",
    mono: true,
  },
  {
    field: "stun_server",
    label: "STUN-Server für Videoanrufe",
    placeholder: "stun:host:3478",
    fromDefaults: true,
    hint: "Eigener Server der Tarnquill; keine fremden Dienste.",
    mono: true,
  },
];

// `announcedName`: the name the core tells peers (core_status), shown in the
// name field while the settings hold none and the field was not edited: the
// field says what others see, not an empty box.
export function NetworkCard({ refresh, announcedName }: { refresh: () => Promise<void>; announcedName?: string | null }) {
  const backend = useBackend();
  const [form, setForm] = useState<Settings | null>(null);
  const [nameEdited, setNameEdited] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [defaults, setDefaults] = useState<Partial<Settings> | null>(null);

  useEffect(() => {
    if (!backend.available) return;
    let live = true;
    backend.settingsGet().then(
      (settings) => live && setForm(settings),
      () => live && setForm(emptySettings),
    );
    // A shell that cannot say leaves the general placeholders.
    backend.settingsDefaults().then(
      (found) => live && typeof found === "object" && found !== null && setDefaults(found),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [backend]);

  const placeholderOf = (field: TextSetting, fallback: string, fromDefaults?: boolean) => {
    const value = fromDefaults ? defaults?.[field] : undefined;
    return typeof value === "string" && value !== "" ? value : fallback;
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (!form || saving) return;
    setSaving(true);
    setMessage(null);
    try {
      await backend.settingsSave(form);
    } catch (failure) {
      setMessage({ ok: false, text: failureText(failure) });
      setSaving(false);
      return;
    }
    await refresh();
    setMessage({ ok: true, text: "Gespeichert. Der Core wurde mit den neuen Einstellungen neu gestartet." });
    setSaving(false);
  };

  return (
    <Card title="Netzwerk">
      {!form ? (
        <p className="text-base text-secondary">Einstellungen sind nur in der Desktop-App verfügbar.</p>
      ) : (
        <form noValidate onSubmit={save} className="flex flex-col gap-4">
          {fields.map(({ field, label, placeholder, fromDefaults, hint, mono }) => (
            <TextField
              key={field}
              label={label}
              placeholder={placeholderOf(field, placeholder, fromDefaults)}
              hint={hint}
              mono={mono}
              autoComplete="off"
              spellCheck={false}
              value={form[field] ?? (field === "device_name" && !nameEdited ? (announcedName ?? "") : "")}
              onChange={(e) => {
                if (field === "device_name") setNameEdited(true);
                const value = storedValue(field, e.target.value);
                setForm((current) => (current ? { ...current, [field]: value } : current));
              }}
            />
          ))}
          <label className="inline-flex items-center gap-2 text-base text-primary">
            <input
              type="checkbox"
              checked={form.start_minimized}
              onChange={(e) => {
                const checked = e.target.checked;
                setForm((current) => (current ? { ...current, start_minimized: checked } : current));
              }}
              className="h-4 w-4 accent-[var(--kv-accent-default)]"
            />
            Beim Start minimiert im Infobereich lassen
          </label>
          <div className="flex flex-wrap items-center gap-3">
            <Button type="submit" disabled={saving} loading={saving}>
              Speichern
            </Button>
            {message && <StatusDot size="sm" status={message.ok ? "online" : "error"} label={message.text} />}
          </div>
        </form>
      )}
    </Card>
  );
}
