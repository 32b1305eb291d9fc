import { useState } from "react";
import { Card, cx } from "../../components";
import { applyThemeChoice, readThemeChoice, storeThemeChoice, type ThemeChoice } from "../../theme";

const choices: { value: ThemeChoice; label: string }[] = [
  { value: "system", label: "System" },
  { value: "light", label: "Hell" },
  { value: "dark", label: "Dunkel" },
];

export function AppearanceCard() {
  const [chosen, setChosen] = useState<ThemeChoice>(() => readThemeChoice());
  const choose = (value: ThemeChoice) => {
    storeThemeChoice(value);
    applyThemeChoice(value);
    setChosen(value);
  };
  return (
    <Card title="Darstellung">
      <div role="radiogroup" aria-label="Farbschema" className="inline-flex gap-1 rounded-md border border-subtle bg-surface2 p-1">
        {choices.map(({ value, label }) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={chosen === value}
            onClick={() => choose(value)}
            className={cx(
              "h-8 rounded-sm px-4 text-sm font-medium transition-colors duration-[var(--kv-duration-fast)]",
              chosen === value ? "bg-surface1 text-primary shadow-level2" : "text-secondary hover:text-primary",
            )}
          >
            {label}
          </button>
        ))}
      </div>
    </Card>
  );
}
