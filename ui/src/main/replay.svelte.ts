// Whether the replay bar under the summary is open.
export class Replay {
  open = $state(false);

  toggle(): void {
    this.open = !this.open;
  }

  close(): void {
    this.open = false;
  }
}
