import { lazy, Suspense } from "react";
import { MainPage } from "./pages/MainPage";

// The secondary windows' pages are loaded by their own windows: the main
// window's page never carries them.
const CropperPage = lazy(() => import("./pages/CropperPage").then((m) => ({ default: m.CropperPage })));
const LogsPage = lazy(() => import("./pages/LogsPage").then((m) => ({ default: m.LogsPage })));

export type PageName = "main" | "cropper" | "logs";

/** Which page a window shows, by its label: every label but the two secondary windows' is the main application. */
export function pageFor(label: string): PageName {
  if (label === "cropper") return "cropper";
  if (label === "logs") return "logs";
  return "main";
}

export function App({ label }: { label: string }) {
  switch (pageFor(label)) {
    case "cropper":
      return (
        <Suspense fallback={null}>
          <CropperPage />
        </Suspense>
      );
    case "logs":
      return (
        <Suspense fallback={null}>
          <LogsPage />
        </Suspense>
      );
    case "main":
      return <MainPage />;
  }
}
