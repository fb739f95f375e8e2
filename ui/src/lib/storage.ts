// The page's local storage: `density`, `drafts` and `tour`.
export type Density = "compact" | "comfort";

function get(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function put(key: string, v: string): void {
  try {
    localStorage.setItem(key, v);
  } catch {
    // Storage full or blocked: the setting lives only for this page.
  }
}

export const loadDensity = (): Density => (get("density") === "comfort" ? "comfort" : "compact");
export function saveDensity(d: Density): void {
  put("density", d);
}
export function applyDensity(d: Density): void {
  document.documentElement.dataset.density = d;
}

export function loadDrafts(): Record<string, string> {
  try {
    const v = JSON.parse(get("drafts") ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, string> = {};
    for (const [k, s] of Object.entries(v)) if (typeof s === "string") out[k] = s;
    return out;
  } catch {
    return {};
  }
}
export function saveDrafts(d: Record<string, string>): void {
  put("drafts", JSON.stringify(d));
}

export const tourDone = (): boolean => get("tour") === "1";
export function setTourDone(): void {
  put("tour", "1");
}
