// Dragging the divider between the chart and the editor column.
const RIGHT_MIN = 320;
const CENTRE_MIN = 420;

/**
 * Follows the pointer from a press on the divider and reports the editor column's new width: at
 * least RIGHT_MIN, and never so wide that the chart gets less than CENTRE_MIN beside the sidebar.
 */
export function dragDivider(e: PointerEvent, width: (w: number) => void): void {
  const bar = e.currentTarget as HTMLElement;
  const work = bar.parentElement!;
  bar.setPointerCapture(e.pointerId);
  const move = (m: PointerEvent) => {
    const r = work.getBoundingClientRect();
    const sidebar = (work.firstElementChild as HTMLElement | null)?.getBoundingClientRect().width ?? 0;
    const max = Math.max(RIGHT_MIN, r.width - sidebar - CENTRE_MIN);
    width(Math.round(Math.max(RIGHT_MIN, Math.min(max, r.right - m.clientX))));
  };
  const up = () => {
    bar.removeEventListener("pointermove", move);
    bar.removeEventListener("pointerup", up);
  };
  bar.addEventListener("pointermove", move);
  bar.addEventListener("pointerup", up);
  e.preventDefault();
}
