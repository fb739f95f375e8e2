// Backtests one at a time, with one queued request behind the running one.
export class RunQueue {
  busy = $state(false);
  private queued: boolean | null = null;

  constructor(private readonly body: (refresh: boolean) => Promise<void>) {}

  /** A run request; while one runs, it is folded into the one queued slot. */
  async request(refresh = false): Promise<void> {
    if (this.busy) {
      // The queued run refreshes only when every folded request asked for a refresh.
      this.queued = (this.queued ?? true) && refresh;
      return;
    }
    await this.hold(() => this.body(refresh));
  }

  /** Runs fn while holding the busy flag; refused (false) while a backtest runs. */
  async exclusive(fn: () => Promise<void>): Promise<boolean> {
    if (this.busy) return false;
    await this.hold(fn);
    return true;
  }

  private async hold(fn: () => Promise<void>): Promise<void> {
    this.busy = true;
    try {
      await fn();
    } finally {
      this.busy = false;
      if (this.queued !== null) {
        const q = this.queued;
        this.queued = null;
        this.request(q);
      }
    }
  }
}
