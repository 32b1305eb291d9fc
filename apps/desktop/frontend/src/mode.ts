// Which window this document is: a session window when the query holds a
// finite, non-zero `session`, else the main window.
export function sessionIdFromQuery(search: string): number | null {
  const value = new URLSearchParams(search).get("session");
  if (value === null || value.trim() === "") return null;
  const id = Number(value);
  return Number.isFinite(id) && id !== 0 ? id : null;
}
