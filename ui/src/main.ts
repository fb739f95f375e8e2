import { mount } from "svelte";
import AppRoot from "./AppRoot.svelte";
import "./app.css";

const app = mount(AppRoot, { target: document.getElementById("app")! });

export default app;
