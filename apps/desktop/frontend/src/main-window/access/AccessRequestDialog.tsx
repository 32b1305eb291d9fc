import { ShieldCheckIcon } from "@phosphor-icons/react";
import { AnimatePresence, motion, useIsPresent } from "motion/react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useBackend, useSubscription } from "../../client/context";
import type { AccessPermissions, AccessRequest } from "../../client/types";
import { Button, Card, Fact } from "../../components";
import { claimedName, spacedId, UNCONFIRMED } from "../../format";
import { spring } from "../../motion/presets";
import { useTimings } from "../../timings";
import { arrive, connectionText, withdraw, type AccessQueue } from "./access-queue";

const viewOnly: AccessPermissions = { remote_control: false, clipboard: false, file_transfer: false, audio: false };
const remoteControl: AccessPermissions = { ...viewOnly, remote_control: true };

export function AccessRequestDialog() {
  const backend = useBackend();
  const [queue, setQueue] = useState<AccessQueue>([]);

  useSubscription(() => backend.onAccessRequest((request) => setQueue((q) => arrive(q, request))), [backend]);
  useSubscription(() => backend.onAccessRequestClosed((id) => setQueue((q) => withdraw(q, id))), [backend]);

  const current = useRef(queue);
  current.current = queue;

  const head = queue[0];
  const answer = (request: AccessRequest, accept: boolean, permissions?: AccessPermissions) => {
    // A card that is still leaving after its answer answers nothing more.
    if (!current.current.some((queued) => queued.request_id === request.request_id)) return;
    setQueue((q) => withdraw(q, request.request_id));
    // Nobody waits for the outcome: a request that is no longer open is gone anyway.
    backend.accessRespond(request.request_id, accept, permissions).catch(() => {});
  };

  return (
    <AnimatePresence>
      {head && (
        <motion.div
          key="access-overlay"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.2 }}
          className="fixed inset-0 z-50 flex items-center justify-center bg-overlay p-6"
        >
          <AnimatePresence mode="popLayout">
            <RequestCard key={head.request_id} request={head} waiting={queue.length - 1} onAnswer={answer} />
          </AnimatePresence>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

interface RequestCardProps {
  request: AccessRequest;
  waiting: number;
  onAnswer: (request: AccessRequest, accept: boolean, permissions?: AccessPermissions) => void;
}

// One card per shown request: mounting it starts that request's countdown and
// its short guard, so the next request gets both afresh.
function RequestCard({ request, waiting, onAnswer }: RequestCardProps) {
  const { accessCountdownSeconds, accessTickMs, accessArmMs } = useTimings();
  const [seconds, setSeconds] = useState(accessCountdownSeconds);
  const [armed, setArmed] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  const decline = useRef<HTMLButtonElement>(null);
  const headingId = `access-request-${request.request_id}`;
  // A card on its way out is no longer the dialog, for assistive technology too.
  const present = useIsPresent();
  // Nothing on record ties the claimed name and ID to the peer's key.
  const unconfirmed = request.peer_confirmed === false;

  useEffect(() => {
    const timer = setInterval(() => setSeconds((s) => Math.max(0, s - 1)), accessTickMs);
    return () => clearInterval(timer);
  }, [accessTickMs]);

  // The dialog appears over whatever the owner is doing: the focus moves to
  // the safe answer, and the two grants ignore activation for a moment so a
  // click or key meant for something else cannot grant access.
  useEffect(() => {
    decline.current?.focus();
    const timer = setTimeout(() => setArmed(true), accessArmMs);
    return () => clearTimeout(timer);
  }, [accessArmMs]);

  const grant = (permissions: AccessPermissions) => {
    if (armed) onAnswer(request, true, permissions);
  };

  // Tab and Shift+Tab stay within the dialog while it is open.
  const trapFocus = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const buttons = [...dialog.current.querySelectorAll<HTMLButtonElement>("button")];
    if (buttons.length === 0) return;
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const nextIndex = event.shiftKey ? (index <= 0 ? buttons.length - 1 : index - 1) : index === buttons.length - 1 ? 0 : index + 1;
    event.preventDefault();
    buttons[nextIndex].focus();
  };

  return (
    <motion.div
      ref={dialog}
      role={present ? "dialog" : undefined}
      aria-modal={present || undefined}
      aria-hidden={!present || undefined}
      aria-labelledby={present ? headingId : undefined}
      onKeyDown={trapFocus}
      initial={{ opacity: 0, scale: 0.97, y: 8 }}
      animate={{ opacity: 1, scale: 1, y: 0, transition: spring }}
      exit={{ opacity: 0, scale: 0.98, transition: { duration: 0.15 } }}
      className="w-full max-w-[28rem]"
      data-request={request.request_id}
    >
      <Card featured>
        <div className="flex flex-col gap-5">
          <div className="flex items-start gap-3">
            <span
              aria-hidden="true"
              className="inline-flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-accent text-[20px] text-on-accent"
            >
              <ShieldCheckIcon />
            </span>
            <div className="min-w-0">
              <p className="text-xs uppercase tracking-[0.12em] text-muted">Zugriffsanfrage</p>
              <h2 id={headingId} className="kv-display text-xl text-primary break-words">
                {`${claimedName(request.peer_name, request.peer_confirmed)} möchte diesen Bildschirm sehen`}
              </h2>
            </div>
          </div>
          <dl className="m-0 grid grid-cols-2 gap-4">
            <Fact
              label={unconfirmed ? `Device-ID ${UNCONFIRMED}` : "Device-ID"}
              value={request.peer_id !== null ? spacedId(request.peer_id) : "unbekannt"}
              mono
            />
            <Fact label="Verbindung" value={connectionText(request.path)} />
            <Fact
              label="Fingerprint"
              value={<span className="break-all">{request.fingerprint}</span>}
              mono
              className="col-span-2"
            />
          </dl>
          {unconfirmed && (
            <p className="text-sm text-secondary" data-unconfirmed="">
              Name und Device-ID nennt die Gegenstelle selbst; geprüft ist nur der Fingerprint.
            </p>
          )}
          <p className="text-sm text-secondary">
            {`Vergleiche den Fingerprint mit der Gegenstelle, wenn du unsicher bist. Ohne Antwort wird die Anfrage in ${seconds} s abgelehnt.`}
          </p>
          <div className="flex flex-wrap justify-end gap-2">
            <Button ref={decline} variant="ghost" onClick={() => onAnswer(request, false)}>
              Ablehnen
            </Button>
            <Button variant="secondary" aria-disabled={!armed || undefined} onClick={() => grant(viewOnly)}>
              Nur ansehen
            </Button>
            <Button aria-disabled={!armed || undefined} onClick={() => grant(remoteControl)}>
              Fernsteuerung erlauben
            </Button>
          </div>
          {waiting > 0 && <p className="text-sm text-muted">{`${waiting} weitere Anfrage(n) warten.`}</p>}
        </div>
      </Card>
    </motion.div>
  );
}
