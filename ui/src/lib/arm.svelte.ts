// Two-click destructive buttons: the first click arms, the second acts; only one is armed at a time.
export const armed = $state({ key: "" });

export function armClick(key: string, act: () => void): void {
  if (armed.key === key) {
    armed.key = "";
    act();
  } else {
    armed.key = key;
  }
}

export function disarm(key: string): void {
  if (armed.key === key) armed.key = "";
}
