// The chat panel's message list and how the stream of one reply changes it; kept apart from the
// component so the rules can be tested without a page.
import { fmtUpTo, watchConds } from "../lib/format";

export type ChatMessage = {
  role: "user" | "assistant";
  text: string;
  tools: string[];
  outs: string[];
  cards: any[];
  orders: any[];
  watches: WatchProposal[];
};

/** A proposed watch; state "" while undecided, then "saved", "dropped" or the save's error. */
export type WatchProposal = { def: any; state: string };

export type Option = { label?: string; detail?: string };
export type Question = { term?: string; question?: string; options?: Option[]; recommended?: number };

/** The effects of a stream message that reach beyond the list (editor, chart, run). */
export type Effects = {
  onstrategy?: (name: string, src: string) => void;
  onran?: (summary: unknown, inputs: [string, number][], preview: boolean) => void;
  onchart?: (req: any, view: { from: number; to: number } | null) => void;
  ondraw?: (count: number) => void;
  onloopplan?: (plan: unknown, useOpen: boolean) => void;
  onreport?: () => void;
};

export class ChatLog {
  messages: ChatMessage[] = [];
  pending: Question[] = [];
  tokens = 0;
  cost = 0;
  used = false;
  note = "";
  error = "";

  /** The list as chat_get gives it. */
  load(reply: any) {
    const list = Array.isArray(reply?.messages) ? reply.messages : [];
    this.messages = list.map((m: any) => ({
      role: m?.role === "user" ? "user" : "assistant",
      text: typeof m?.text === "string" ? m.text : "",
      tools: Array.isArray(m?.tools) ? m.tools.filter((t: unknown) => typeof t === "string") : [],
      outs: [],
      cards: [],
      orders: [],
      watches: [],
    }));
    this.pending = Array.isArray(reply?.pending) ? reply.pending : [];
  }

  begin(text: string) {
    this.note = "";
    this.error = "";
    this.pending = [];
    this.messages.push({ role: "user", text, tools: [], outs: [], cards: [], orders: [], watches: [] });
    this.messages.push(blank());
  }

  private current(): ChatMessage {
    const last = this.messages[this.messages.length - 1];
    if (last && last.role === "assistant") return last;
    const m = blank();
    this.messages.push(m);
    return m;
  }

  /** Applies one stream message of chat_send. */
  apply(msg: any, fx: Effects = {}) {
    switch (msg?.type) {
      case "delta": {
        let m = this.current();
        if (m.tools.length) {
          m = blank();
          this.messages.push(m);
        }
        m.text += String(msg.text ?? "");
        break;
      }
      case "tool": {
        const m = this.current();
        m.tools.push(String(msg.name ?? ""));
        m.outs.push(String(msg.out ?? ""));
        break;
      }
      case "usage": {
        const u = msg.usage ?? {};
        if (typeof u.total_tokens === "number") this.tokens += u.total_tokens;
        if (typeof u.cost === "number") this.cost += u.cost;
        this.used = true;
        break;
      }
      case "strategy":
        fx.onstrategy?.(String(msg.name ?? ""), String(msg.src ?? ""));
        break;
      case "ran":
        fx.onran?.(msg.summary, Array.isArray(msg.inputs) ? msg.inputs : [], msg.preview === true);
        break;
      case "chart":
        fx.onchart?.(msg.req ?? {}, msg.view && typeof msg.view === "object" ? msg.view : null);
        break;
      case "draw":
        fx.ondraw?.(Number(msg.count) || 0);
        break;
      case "loop_plan":
        fx.onloopplan?.(msg.plan, msg.useOpen === true);
        break;
      case "freq":
        if (msg.report && typeof msg.report === "object") this.current().cards.push(msg.report);
        fx.onreport?.();
        break;
      case "order_card":
        if (msg.card && typeof msg.card === "object") this.current().orders.push(msg.card);
        break;
      case "watch_card":
        if (msg.watch && typeof msg.watch === "object") this.current().watches.push({ def: msg.watch, state: "" });
        break;
      case "ask":
        this.pending = Array.isArray(msg.questions) ? msg.questions : [];
        break;
      case "done":
        this.note = typeof msg.note === "string" ? msg.note : "";
        break;
      case "error":
        this.error = String(msg.error ?? "");
        break;
    }
  }

  /** After a reply: bubbles that stayed empty go. */
  tidy() {
    this.messages = this.messages.filter(
      (m) => m.text !== "" || m.tools.length > 0 || m.cards.length > 0 || m.orders.length > 0 || m.watches.length > 0,
    );
  }

  reset() {
    this.messages = [];
    this.pending = [];
    this.note = "";
    this.error = "";
  }
}

const blank = (): ChatMessage => ({ role: "assistant", text: "", tools: [], outs: [], cards: [], orders: [], watches: [] });

/** The lines of a watch proposal: its conditions with the indicators, then how it runs. */
export function watchLines(def: any): { conds: string; runs: string } {
  const inds = Array.isArray(def?.inds) ? def.inds : [];
  let conds = watchConds(def);
  inds.forEach((ind: any, n: number) => {
    const p = Array.isArray(ind?.p) ? ind.p.join(", ") : "";
    conds += ` · ind${n} = ${ind?.name ?? ""}(${p})`;
  });
  let runs = def?.once === false ? "wiederholt" : "einmalig";
  if (def?.ai === true) runs += " · weckt die KI (kostet KI-Guthaben)";
  runs += " · läuft nur, solange die App offen ist";
  return { conds, runs };
}

/** One line per question: "{term}: {answer}". choice −1 is the own answer. */
export function answerText(questions: Question[], choice: number[], own: string[]): string {
  return questions
    .map((q, i) => {
      const c = choice[i] ?? q.recommended ?? 0;
      let answer: string;
      if (c < 0) answer = own[i]?.trim() ? own[i].trim() : "(keine Angabe)";
      else {
        const o = q.options?.[c] ?? {};
        answer = (o.label ?? "") + (o.detail ? ` (${o.detail})` : "");
      }
      return `${q.term ?? ""}: ${answer}`;
    })
    .join("\n");
}

/** A text split at double-asterisk pairs; the odd parts are bold. */
export function boldParts(text: string): { text: string; bold: boolean }[] {
  const parts = text.split("**");
  // An unpaired last marker stays as text.
  if (parts.length % 2 === 0) parts[parts.length - 2] += "**" + parts.pop();
  return parts.map((p, i) => ({ text: p, bold: i % 2 === 1 })).filter((p) => p.text !== "");
}

/** "{tokens} Tokens · ${cost}" once a usage arrived. */
export function usageText(log: { used: boolean; tokens: number; cost: number }): string {
  if (!log.used) return "";
  let s = `${fmtUpTo(log.tokens, 3)} Tokens`;
  if (log.cost > 0) s += ` · $${log.cost.toFixed(3)}`;
  return s;
}
