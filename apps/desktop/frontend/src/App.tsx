import { IconContext } from "@phosphor-icons/react";
import { MainWindow } from "./main-window/MainWindow";
import { MotionRoot } from "./motion/MotionRoot";
import { SessionWindow } from "./session-window/SessionWindow";

const icons = { weight: "light", size: "1em", mirrored: false } as const;

export function App({ session }: { session: number | null }) {
  return (
    <IconContext.Provider value={icons}>
      <MotionRoot>{session !== null ? <SessionWindow session={session} /> : <MainWindow />}</MotionRoot>
    </IconContext.Provider>
  );
}
