// The header fits whatever it holds (views, market bar, window buttons) from a 1000 px window up:
// when its controls run past its edge it first drops the product name ("narrow"), then puts the
// market bar on a row of its own ("wrap").
export function fitHeader(head: HTMLElement) {
  const over = () => head.scrollWidth > head.clientWidth + 1;
  const fit = () => {
    head.classList.remove("narrow", "wrap");
    if (over()) head.classList.add("narrow");
    if (over()) head.classList.replace("narrow", "wrap");
  };
  const size = new ResizeObserver(fit);
  size.observe(head);
  // Its content changes with the view (the market bar) and with the run button's text.
  const content = new MutationObserver(fit);
  content.observe(head, { childList: true, subtree: true, characterData: true });
  fit();
  return { destroy: () => (size.disconnect(), content.disconnect()) };
}
