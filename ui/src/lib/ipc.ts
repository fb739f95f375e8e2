// The page's only way to the core: one WebSocket carrying commands, per-call channels, raw
// float replies, window commands and the broadcast events `loop` and `live`.

export type ConnectionState = "connecting" | "open" | "closed";

/** A per-call channel: pass it as an argument; the core streams messages over it in order. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (msg: T) => void;

  constructor(onmessage: (msg: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

let nextChannelId = 1;
const channels = new Map<number, Channel<unknown>>();

/** A command's failure text, shown to the user unchanged. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

type Pending = { resolve: (v: any) => void; reject: (e: Error) => void };
type EventHandler = (payload: any) => void;

export const LOST_CONNECTION = "Keine Verbindung zum Programm";

export class CommandClient {
  private ws: WebSocket | null = null;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private listeners = new Map<string, Set<EventHandler>>();
  private stateListeners = new Set<(s: ConnectionState) => void>();
  private opened: Promise<void> | null = null;
  state: ConnectionState = "connecting";

  constructor(
    private readonly origin: string,
    private readonly token: string,
  ) {}

  /** The client for this page: token from `#t=`, server from the page's own origin. */
  static fromLocation(loc: Location = window.location): CommandClient {
    const token = new URLSearchParams(loc.hash.replace(/^#/, "")).get("t") ?? "";
    return new CommandClient(loc.origin, token);
  }

  onState(cb: (s: ConnectionState) => void): () => void {
    this.stateListeners.add(cb);
    cb(this.state);
    return () => this.stateListeners.delete(cb);
  }

  private setState(s: ConnectionState): void {
    this.state = s;
    for (const cb of this.stateListeners) cb(s);
  }

  connect(): Promise<void> {
    if (this.opened) return this.opened;
    this.opened = new Promise<void>((resolve, reject) => {
      const url = this.origin.replace(/^http/, "ws") + "/ipc?token=" + encodeURIComponent(this.token);
      const ws = new WebSocket(url);
      ws.binaryType = "arraybuffer";
      this.ws = ws;
      this.setState("connecting");
      ws.onopen = () => {
        this.setState("open");
        resolve();
      };
      ws.onmessage = (ev) => this.receive(ev.data);
      ws.onclose = () => {
        const wasOpen = this.state === "open";
        this.ws = null;
        this.opened = null;
        this.setState("closed");
        for (const p of this.pending.values()) p.reject(new CommandError(LOST_CONNECTION));
        this.pending.clear();
        if (!wasOpen) reject(new CommandError(LOST_CONNECTION));
      };
    });
    return this.opened;
  }

  private receive(data: string | ArrayBuffer): void {
    if (data instanceof ArrayBuffer) {
      // Raw float reply: 8 bytes little-endian id, then little-endian f64 values.
      if (data.byteLength < 8) return;
      const id = Number(new DataView(data).getBigUint64(0, true));
      const p = this.pending.get(id);
      if (!p) return;
      this.pending.delete(id);
      // A view on the frame itself (the values start 8-byte aligned): no copy of a large reply.
      p.resolve(new Float64Array(data, 8, (data.byteLength - 8) >> 3));
      return;
    }
    let msg: any;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof msg.ch === "number") {
      channels.get(msg.ch)?.onmessage(msg.msg);
      return;
    }
    if (typeof msg.event === "string") {
      for (const h of this.listeners.get(msg.event) ?? []) h(msg.payload);
      return;
    }
    if (typeof msg.id !== "number") return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if ("err" in msg) p.reject(new CommandError(String(msg.err)));
    else p.resolve(msg.ok);
  }

  private send(body: Record<string, unknown>): Promise<any> {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return Promise.reject(new CommandError(LOST_CONNECTION));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, ...body }));
    });
  }

  /** Runs a named command; resolves with its JSON value, rejects with its error text. */
  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.send({ cmd, args });
  }

  /** A command whose reply is an array of 64-bit floats. */
  async invokeFloats(cmd: string, args: Record<string, unknown> = {}): Promise<Float64Array> {
    const v = await this.send({ cmd, args });
    if (!(v instanceof Float64Array)) throw new CommandError(`${cmd}: expected a float reply`);
    return v;
  }

  /** One of the window's built-in commands (minimize, toggle_maximize, close, …). */
  window<T = unknown>(op: string): Promise<T> {
    return this.send({ window: op });
  }

  /** Subscribes to a broadcast event (`loop`, `live`); returns the unsubscribe function. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler as EventHandler);
    return () => set!.delete(handler as EventHandler);
  }

  /** A raw-body command over HTTP (the CSV import): body as is, options as Base64 JSON. */
  async postRaw<T = unknown>(cmd: string, body: Blob | ArrayBuffer | Uint8Array, opts: unknown): Promise<T> {
    const json = new TextEncoder().encode(JSON.stringify(opts));
    let bin = "";
    for (const b of json) bin += String.fromCharCode(b);
    let res: Response;
    try {
      res = await fetch(`${this.origin}/ipc/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { "x-token": this.token, "x-opts": btoa(bin) },
        body: body as BodyInit,
      });
    } catch {
      throw new CommandError(LOST_CONNECTION);
    }
    const text = await res.text();
    let msg: any;
    try {
      msg = JSON.parse(text);
    } catch {
      throw new CommandError(text || `HTTP ${res.status}`);
    }
    if ("err" in msg) throw new CommandError(String(msg.err));
    return msg.ok as T;
  }
}
