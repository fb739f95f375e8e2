import { EditorView } from "@codemirror/view";

// Dark editor colours matching the page.
export const oneDarkTheme = EditorView.theme(
  {
    "&": { color: "#d7dae0", backgroundColor: "#16181d", height: "100%", fontSize: "12px" },
    ".cm-scroller": { overflow: "auto" },
    ".cm-content": { caretColor: "#f0b429", fontFamily: "ui-monospace, monospace" },
    ".cm-gutters": { backgroundColor: "#16181d", color: "#5c6370", border: "none" },
    ".cm-activeLine": { backgroundColor: "rgba(255,255,255,0.03)" },
    ".cm-activeLineGutter": { backgroundColor: "rgba(255,255,255,0.05)" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "#2c3340" },
    ".cm-lintRange-error": { textDecoration: "underline wavy #ef5350" },
  },
  { dark: true },
);
