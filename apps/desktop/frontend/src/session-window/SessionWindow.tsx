import { EmptyState } from "../components";
import { MonitorIcon } from "@phosphor-icons/react";

// The session window's own view arrives with the video pipeline; until then
// the window says which session it belongs to.
export function SessionWindow({ session }: { session: number }) {
  return (
    <div className="flex h-full items-center justify-center bg-canvas p-8">
      <EmptyState icon={<MonitorIcon />} title={`Session ${session}`} description="Die Bildschirmansicht folgt." />
    </div>
  );
}
