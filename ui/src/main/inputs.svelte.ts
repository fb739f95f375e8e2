// The strategy's declared inputs and the values the next run takes for them.
import type { Input } from "./files.svelte";

const defaults = (list: Input[]): Record<string, number> => Object.fromEntries(list.map((i) => [i.name, i.default]));

export class Inputs {
  list = $state<Input[]>([]);
  values = $state<Record<string, number>>({});

  /** Newly declared inputs; every value at its default. */
  declare(list: Input[]): void {
    this.list = list;
    this.values = defaults(list);
  }

  /** Inputs declared anew by a run; values of inputs that stay are kept. */
  keep(list: Input[]): void {
    const next: Record<string, number> = {};
    for (const i of list) next[i.name] = i.name in this.values ? this.values[i.name] : i.default;
    this.list = list;
    this.values = next;
  }

  /** Declared inputs with the given values over their defaults. */
  declareWith(list: Input[], given: Iterable<[string, number]>): void {
    const next = defaults(list);
    for (const [n, v] of given) next[n] = v;
    this.list = list;
    this.values = next;
  }

  /** Exactly the given values, declared or not. */
  replace(given: Iterable<[string, number]>): void {
    this.values = Object.fromEntries(given);
  }

  /** Values set over the current ones. */
  set(given: Iterable<[string, number]>): void {
    const next = { ...this.values };
    for (const [n, v] of given) next[n] = v;
    this.values = next;
  }

  /** The values a run request carries: declared inputs with a finite value, in declared order. */
  pairs(): [string, number][] {
    const ins: [string, number][] = [];
    for (const i of this.list) {
      const v = this.values[i.name];
      if (typeof v === "number" && Number.isFinite(v)) ins.push([i.name, v]);
    }
    return ins;
  }
}
