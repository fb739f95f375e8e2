// Tells open views that a list they show changed elsewhere in the page (a watch saved from a chat
// card while the live view is open).
export const watchesChanged = new EventTarget();
export const announceWatches = () => watchesChanged.dispatchEvent(new Event("changed"));
