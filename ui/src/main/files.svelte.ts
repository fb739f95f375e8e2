// The strategy files of the backtest view: the list, the open file, its saved text, the drafts
// in local storage and the templates for new files.
import type { CommandApi } from "../lib/api";
import { normEol } from "../lib/format";
import { loadDrafts, saveDrafts } from "../lib/storage";

export type Input = { name: string; kind: string; min: number; max: number; default: number };

export type FileHooks = {
  /** A failure of a file command, shown under the editor. */
  fail: (e: unknown) => void;
  clearError: () => void;
  /** Replaces the editor's document. */
  setEditor: (text: string) => void;
  /** The inputs declared by the opened file (values start at their defaults). */
  declared: (list: Input[]) => void;
};

const STARTER_TITLE = "/// Neue Strategie: long beim Kreuzen nach oben, flat beim Kreuzen nach unten.";

/**
 * The source of an empty new file: the first shipped template (the EMA crossing) under the
 * starter's own title, its strategy type renamed to `Strat`.
 */
export function starterSource(templates: [string, string][] | null): string | null {
  const first = templates?.[0]?.[1];
  if (typeof first !== "string") return null;
  const body = first.replace(/^(?:\s*\/\/\/[^\n]*\n)+/, "");
  const type = /\bpub struct (\w+)/.exec(body)?.[1];
  const renamed = type ? body.replace(new RegExp(`\\b${type}\\b`, "g"), "Strat") : body;
  return `${STARTER_TITLE}\n${renamed}`;
}

export class StrategyFiles {
  files = $state<string[]>([]);
  name = $state("");
  text = $state("");
  savedText = $state("");
  templates = $state<[string, string][] | null>(null);
  drafts = $state<Record<string, string>>(loadDrafts());
  readonly dirty = $derived(normEol(this.text) !== normEol(this.savedText));
  readonly draftNames = $derived(Object.keys(this.drafts));

  constructor(private readonly api: CommandApi, private readonly hooks: FileHooks) {}

  async list(): Promise<void> {
    this.files = await this.api.strategies();
  }

  async open(name: string): Promise<void> {
    let saved = "";
    if (this.files.includes(name)) {
      try {
        saved = await this.api.readStrategy(name);
      } catch (e) {
        this.hooks.fail(e);
        return;
      }
    }
    this.name = name;
    this.savedText = saved;
    this.text = this.drafts[name] ?? saved;
    this.hooks.setEditor(this.text);
    this.hooks.clearError();
    try {
      this.hooks.declared(await this.api.inspect(name, this.text));
    } catch (e) {
      this.hooks.fail(e);
    }
  }

  /** Takes a saved run's request: its source in the editor, the file's current text as saved text. */
  async load(name: string, src: string): Promise<void> {
    this.name = name;
    this.text = src;
    try {
      this.savedText = await this.api.readStrategy(name);
    } catch {
      this.savedText = "";
    }
    this.hooks.setEditor(src);
  }

  async save(): Promise<void> {
    try {
      await this.api.writeStrategy(this.name, this.text);
      this.savedText = this.text;
      await this.list();
    } catch (e) {
      this.hooks.fail(e);
    }
  }

  async discard(): Promise<void> {
    // The error and its marks were about the text that is being thrown away.
    this.hooks.clearError();
    if (this.files.includes(this.name)) {
      this.text = this.savedText;
      this.hooks.setEditor(this.text);
    } else {
      const { [this.name]: _, ...rest } = this.drafts;
      this.drafts = rest;
      saveDrafts(this.drafts);
      if (this.files.length) await this.open(this.files[0]);
    }
  }

  async loadTemplates(): Promise<void> {
    if (this.templates) return;
    try {
      this.templates = await this.api.templates();
    } catch (e) {
      this.hooks.fail(e);
    }
  }

  async create(name: string, tpl: number): Promise<void> {
    if (this.files.includes(name)) return this.open(name);
    await this.loadTemplates();
    const src = tpl >= 0 ? this.templates?.[tpl]?.[1] : starterSource(this.templates);
    if (typeof src !== "string") return;
    try {
      await this.api.writeStrategy(name, src);
      await this.list();
    } catch (e) {
      return this.hooks.fail(e);
    }
    await this.open(name);
  }

  /** Keeps the open file's draft in step with the editor; call from an effect. */
  syncDraft(): void {
    const name = this.name, isDirty = this.dirty, t = this.text;
    if (!name) return;
    const has = name in this.drafts;
    if (isDirty && this.drafts[name] !== t) this.drafts = { ...this.drafts, [name]: t };
    else if (!isDirty && has) {
      const { [name]: _, ...rest } = this.drafts;
      this.drafts = rest;
    } else return;
    saveDrafts(this.drafts);
  }
}
