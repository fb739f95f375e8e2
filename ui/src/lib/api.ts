// One method per core command. Every promise rejects with the core's own error text.
import { Channel, CommandClient } from "./ipc";
import { countOr, mcCfg, type McForm } from "./robust";

type Args = Record<string, unknown>;
type Handler<T = any> = (msg: T) => void;

export class CommandApi {
  constructor(readonly client: CommandClient) {}

  private c<T = any>(cmd: string, args: Args = {}): Promise<T> {
    return this.client.invoke<T>(cmd, args);
  }
  private f(cmd: string, args: Args = {}): Promise<Float64Array> {
    return this.client.invokeFloats(cmd, args);
  }
  private ch<T>(cb: Handler<T>): Channel<T> {
    return new Channel<T>(cb);
  }

  openDataDir() { return this.c("open_data_dir"); }
  openUrl(url: string) { return this.c("open_url", { url }); }
  appUpdate(onMessage: Handler<string>, install = true) {
    return this.c("app_update", { on: this.ch(onMessage), install });
  }
  toolchainStatus() { return this.c<{ rustc: string | null; wasm: boolean; confinement?: string }>("toolchain_status"); }
  toolchainInstallTarget() { return this.c("toolchain_install_target"); }
  importBinance(symbol: string, interval: string, futures: boolean, from: string, onProgress: Handler) {
    return this.c("import_binance", { symbol, interval, futures, from, progress: this.ch(onProgress) });
  }
  importCsv(bytes: Blob | ArrayBuffer | Uint8Array, opts: unknown) { return this.client.postRaw("import_csv", bytes, opts); }
  datasets() { return this.c<any[]>("datasets"); }
  strategies() { return this.c<string[]>("strategies"); }
  templates() { return this.c<any[]>("templates"); }
  readStrategy(name: string) { return this.c<string>("read_strategy", { name }); }
  writeStrategy(name: string, src: string) { return this.c("write_strategy", { name, src }); }
  inspect(name: string, src: string) { return this.c<any[]>("inspect", { name, src }); }
  run(req: unknown) { return this.c<any>("run", { req }); }
  chartBars(start: number, count: number) { return this.f("chart_bars", { start, count }); }
  indicators(start: number, count: number) { return this.f("indicators", { start, count }); }
  detect(start: number, count: number) { return this.c<any[]>("detect", { start, count }); }
  aiDrawClear() { return this.c<number>("ai_draw_clear"); }
  aiDrawUndo() { return this.c<number>("ai_draw_undo"); }
  trades() { return this.f("trades"); }
  track(start: number, count: number) { return this.f("track", { start, count }); }
  nextDay(t: number, dir: number) { return this.c<number>("next_day", { t, dir }); }
  monteCarlo(form: McForm) { return this.c<any>("monte_carlo", { cfg: mcCfg(form) }); }
  purgedCv() { return this.c<any>("purged_cv"); }
  mcWindows(count: unknown, days: unknown) {
    return this.c<any>("mc_windows", { count: countOr(count, 100), days: countOr(days, 250) });
  }
  equity(points: number) { return this.f("equity", { points }); }
  saveRun() { return this.c<number>("save_run"); }
  listRuns() { return this.c<any[]>("list_runs"); }
  criteria() { return this.c<string[]>("criteria"); }
  openRun(id: number) { return this.c<any>("open_run", { id }); }
  deleteRun(id: number) { return this.c("delete_run", { id }); }
  optimize(req: unknown, onProgress: Handler) { return this.c<any>("optimize", { req, progress: this.ch(onProgress) }); }
  cancelOptimize() { return this.c("cancel_optimize"); }
  optMatrix() { return this.f("opt_matrix"); }
  listOpts() { return this.c<any[]>("list_opts"); }
  openOpt(id: number) { return this.c<any>("open_opt", { id }); }
  deleteOpt(id: number) { return this.c("delete_opt", { id }); }
  chatSend(text: string, ctx: unknown, view: unknown, onMessage: Handler) {
    return this.c("chat_send", { text, ctx, view, ch: this.ch(onMessage) });
  }
  chatCancel() { return this.c("chat_cancel"); }
  chatReset() { return this.c("chat_reset"); }
  chatGet() { return this.c<any>("chat_get"); }
  settingsGet() { return this.c<any>("settings_get"); }
  // With a key the core stores all three or nothing.
  settingsSet(model: string, base: string, key?: string) {
    return this.c("settings_set", key ? { model, base, key } : { model, base });
  }
  setApiKey(key: string) { return this.c("set_api_key", { key }); }
  glossaryList() { return this.c<any[]>("glossary_list"); }
  glossaryDelete(term: string) { return this.c("glossary_delete", { term }); }
  reportList() { return this.c<any[]>("report_list"); }
  reportDelete(id: number) { return this.c("report_delete", { id }); }
  reportRefresh(id: number) { return this.c<any>("report_refresh", { id }); }
  propPresets() { return this.c<any>("prop_presets"); }
  propSave(program: unknown, id: unknown) { return this.c("prop_save", { program, id }); }
  propDelete(id: unknown) { return this.c("prop_delete", { id }); }
  propCheck(markets: unknown) { return this.c<any>("prop_check", { markets }); }
  propDetail(id: unknown, size: unknown) { return this.c<any>("prop_detail", { id, size }); }
  propUpdate(onProgress: Handler) { return this.c<any>("prop_update", { progress: this.ch(onProgress) }); }
  propUpdateCancel() { return this.c("prop_update_cancel"); }
  propUpdateApply(firms: unknown) { return this.c("prop_update_apply", { firms }); }
  loopStart(plan: unknown) { return this.c<any>("loop_start", { plan }); }
  loopResume(id: number, extra: unknown) { return this.c<any>("loop_resume", { id, extra }); }
  loopStop() { return this.c("loop_stop"); }
  loopList() { return this.c<any[]>("loop_list"); }
  loopGet(id: number) { return this.c<any>("loop_get", { id }); }
  loopDelete(id: number) { return this.c("loop_delete", { id }); }
  loopOpen(id: number, attempt: number, market: unknown) { return this.c<any>("loop_open", { id, attempt, market }); }
  async onLoop(handler: Handler): Promise<() => void> { return this.client.listen("loop", handler); }
  forwardStart(req: unknown, market: unknown, warmup: unknown, resume: unknown, onMessage: Handler) {
    return this.c<any>("forward_start", { req, market, warmup, resume, ch: this.ch(onMessage) });
  }
  forwardStop() { return this.c("forward_stop"); }
  forwardList() { return this.c<any[]>("forward_list"); }
  forwardDelete(id: number) { return this.c("forward_delete", { id }); }
  paperList() { return this.c<any[]>("paper_list"); }
  paperCreate(name: string) { return this.c<any>("paper_create", { name }); }
  paperDelete(id: number) { return this.c("paper_delete", { id }); }
  paperKill(id: number) { return this.c("paper_kill", { id }); }
  paperJournal(id: number) { return this.c<any>("paper_journal", { id }); }
  cardApprove(id: number, notice: unknown, edit: unknown) { return this.c("card_approve", { id, notice, edit }); }
  cardReject(id: number) { return this.c("card_reject", { id }); }
  watchList() { return this.c<any[]>("watch_list"); }
  watchSave(def: unknown) { return this.c<any>("watch_save", { def }); }
  watchSet(id: number, active: boolean) { return this.c("watch_set", { id, active }); }
  watchDelete(id: number) { return this.c("watch_delete", { id }); }
  mt5Bridge() { return this.c<any>("mt5_bridge"); }
  async onLive(handler: Handler): Promise<() => void> { return this.client.listen("live", handler); }
  /** Builds waiting for a free compiler: `{name, waiting, ahead, text}`. */
  async onBuild(handler: Handler): Promise<() => void> { return this.client.listen("build", handler); }
}
