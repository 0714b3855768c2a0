export function CropperPage() {
  return (
    <div data-page="cropper" className="flex h-full flex-col">
      <main className="flex flex-1 items-center justify-center text-sm text-zinc-400">Waiting for image…</main>
    </div>
  );
}
