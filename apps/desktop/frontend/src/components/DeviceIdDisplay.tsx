import { digitGroups } from "../format";
import { Skeleton } from "./Skeleton";

export function DeviceIdDisplay({ id, loading }: { id: string | null; loading?: boolean }) {
  if (loading) return <Skeleton className="h-12 w-72" />;
  if (id === null || id === "") {
    return (
      <p className="text-base text-secondary">Noch keine Device-ID. Das Gerät ist nicht am Rendezvous registriert.</p>
    );
  }
  const groups = digitGroups(id);
  return (
    <div
      role="group"
      aria-label={`Device-ID ${groups.join(" ")}`}
      data-selectable=""
      className="kv-display flex flex-wrap items-baseline gap-x-[0.35em] text-3xl text-primary tabular-nums"
    >
      {groups.map((group, index) => (
        <span key={index}>{group}</span>
      ))}
    </div>
  );
}
