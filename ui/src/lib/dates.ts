// Period dates: typed as day.month.year (the form the fields show) or as ISO, sent as ISO.

/** ISO "YYYY-MM-DD" of a typed date, "" for an empty text, null when it is no date. */
export function parseDay(text: string): string | null {
  const t = text.trim();
  if (!t) return "";
  let y: number, m: number, d: number;
  let g = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t);
  if (g) [y, m, d] = [Number(g[1]), Number(g[2]), Number(g[3])];
  else if ((g = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(t))) [d, m, y] = [Number(g[1]), Number(g[2]), Number(g[3])];
  else return null;
  const dt = new Date(Date.UTC(y, m - 1, d));
  if (dt.getUTCFullYear() !== y || dt.getUTCMonth() !== m - 1 || dt.getUTCDate() !== d) return null;
  return dt.toISOString().slice(0, 10);
}

/** "DD.MM.YYYY" of an ISO date. */
export const germanDay = (iso: string): string =>
  /^\d{4}-\d\d-\d\d/.test(iso) ? `${iso.slice(8, 10)}.${iso.slice(5, 7)}.${iso.slice(0, 4)}` : "";

export const DATE_HINT = "Datum als TT.MM.JJJJ oder JJJJ-MM-TT";
