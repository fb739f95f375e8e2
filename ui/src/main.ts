import "./lib/locale";
import { mount } from "svelte";
import AppRoot from "./AppRoot.svelte";
import { applyDensity, loadDensity } from "./lib/storage";
import "./app.css";

applyDensity(loadDensity());
const app = mount(AppRoot, { target: document.getElementById("app")! });

export default app;
