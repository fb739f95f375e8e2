// Marks of a run's way to the screen, read back by the latency measurement; one of each kept.
export function mark(name: string): void {
  performance.clearMarks(name);
  performance.mark(name);
}
