import { StatusLine } from "../components/StatusLine";

export function MainPage() {
  return (
    <div data-page="main" className="flex h-full flex-col">
      <header className="flex h-12 shrink-0 items-center border-b border-white/10 px-4">
        <span className="text-sm font-semibold tracking-wide">Vostrelle</span>
      </header>
      <main className="flex flex-1 items-center justify-center text-sm text-zinc-400">Vostrelle Desktop</main>
      <StatusLine />
    </div>
  );
}
