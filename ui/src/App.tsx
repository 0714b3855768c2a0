import { CropperPage } from "./pages/CropperPage";
import { LogsPage } from "./pages/LogsPage";
import { MainPage } from "./pages/MainPage";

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
      return <CropperPage />;
    case "logs":
      return <LogsPage />;
    case "main":
      return <MainPage />;
  }
}
