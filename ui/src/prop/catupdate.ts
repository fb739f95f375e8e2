// Texts of the catalogue-update dialog: progress, the summary of a run and the values of its
// differences. Everything here ends up as plain text in the page.

export const UPDATE_STATUS_LABELS: Record<string, string> = {
  new: "Neu",
  changed: "Geändert",
  same: "Unverändert",
  error: "Fehler",
};

export interface UpdateProgress { done: number; total: number; firm: string }

/** "{done} / {total} (inkl. {k} neue Firmen) · {firm}". */
export function progressText(p: UpdateProgress, catalogueFirms: number): string {
  const found = p.total - catalogueFirms - 1;
  return `${p.done} / ${p.total}${found > 0 ? ` (inkl. ${found} neue Firmen)` : ""} · ${p.firm || "…"}`;
}

export function askText(cat: any): string {
  const firms = cat?.firms?.length ?? 0;
  const model = cat?.model ? ` (Modell ${cat.model})` : "";
  return `Die KI prüft ${firms} Firmen gegen ihre offiziellen Regelseiten und sucht neue Firmen (bis ${cat?.max_new ?? 0}). ` +
    `Das sind ${cat?.update_calls ?? firms + 1} Aufrufe plus einer je neuer Firma, mit Websuche über OpenRouter${model}.`;
}

/** "{calls} Aufrufe · Kosten {cost} $ · abgebrochen · {n} Firmen unverändert". */
export function summaryText(reply: any): string {
  const cost = typeof reply?.cost === "number" && Number.isFinite(reply.cost) ? `${reply.cost.toFixed(4)} $` : "unbekannt";
  const same = (reply?.results ?? []).filter((r: any) => r?.status === "same").length;
  return `${reply?.calls ?? 0} Aufrufe · Kosten ${cost}${reply?.cancelled ? " · abgebrochen" : ""} · ${same} Firmen unverändert`;
}

function scalar(v: unknown): string {
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "ja" : "nein";
  if (typeof v === "string") return v;
  if (typeof v === "number") return String(v);
  return JSON.stringify(v);
}

// A value inside a line: lists joined by ", ", objects in round brackets.
function inline(v: unknown): string {
  if (Array.isArray(v)) return v.length ? v.map(inline).join(", ") : "—";
  if (v !== null && typeof v === "object") {
    return `(${Object.entries(v as Record<string, unknown>).map(([k, x]) => `${k}: ${inline(x)}`).join(", ")})`;
  }
  return scalar(v);
}

/** The lines of one side of a difference: an object gives one line per key. */
export function diffValueLines(v: unknown): string[] {
  if (v !== null && typeof v === "object" && !Array.isArray(v)) {
    const entries = Object.entries(v as Record<string, unknown>);
    return entries.length ? entries.map(([k, x]) => `${k}: ${inline(x)}`) : ["—"];
  }
  return [inline(v)];
}

/** The results shown for review (all but the unchanged), with their pre-ticked state. */
export function reviewRows(reply: any): { result: any; ticked: boolean }[] {
  return (reply?.results ?? [])
    .filter((r: any) => r?.status !== "same")
    .map((r: any) => ({ result: r, ticked: !!r?.firm && (r.status === "new" || r.status === "changed") }));
}
