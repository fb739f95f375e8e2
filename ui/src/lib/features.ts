// Views and dialogs whose feature is not part of this build yet. Their buttons show disabled with
// a German hover text instead of doing nothing; a feature flips to true when its view lands.
export const FEATURES = {
  report: true,
  help: true,
  settings: true,
  import: true,
  tour: true,
  ai: true,
  opt: true,
  loop: true,
  live: true,
};
export type Feature = keyof typeof FEATURES;

export const has = (f: Feature): boolean => FEATURES[f];

/** The hover text of a button whose feature is not built yet. */
export const soon = (what: string): string => `${what}: noch nicht verfügbar`;

/** A command the core does not have yet ("Command … not found"). */
export const missingCommand = (e: unknown): boolean =>
  /^Command \S+ not found$/.test(String(e instanceof Error ? e.message : e));

/** Why the AI cannot be used, the same words at every AI entry point (chat, loop, catalogue
 *  update): the keyring's own hint when no Secret Service is reachable, else what is missing. */
export const aiHint = (settings: { keyring?: string } | null | undefined): string =>
  settings?.keyring ? `${settings.keyring}.` : "Kein API-Key oder Modell: Einstellungen (Zahnrad) öffnen.";
