import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { windowLabel } from "./lib/bridge";
import { startCropper } from "./stores/cropper";

document.documentElement.classList.add("dark");

// The cropper listens before the first render: its request may be waiting for the page to load.
if (windowLabel() === "cropper") startCropper();

const root = document.getElementById("root");
if (!root) throw new Error("The page has no #root element");

// The window's label is read once, when the page loads; it never changes for a window.
createRoot(root).render(
  <StrictMode>
    <App label={windowLabel()} />
  </StrictMode>,
);
