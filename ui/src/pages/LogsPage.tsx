export function LogsPage() {
  return (
    <div data-page="logs" className="flex h-full flex-col">
      <header className="flex h-12 shrink-0 items-center border-b border-white/10 px-4">
        <h1 className="text-sm font-semibold">Logs</h1>
      </header>
      <main className="flex-1 overflow-auto p-4 font-mono text-xs text-zinc-400">No log output yet.</main>
    </div>
  );
}
