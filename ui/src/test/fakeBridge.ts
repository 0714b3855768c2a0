// A stand-in for the application's script message handler "vo_ipc": records every message and
// answers each with what the test's responder returns (a reply JSON string, as the backend sends).

export type Responder = (message: Record<string, unknown>) => unknown;

export interface FakeBridge {
  messages: Record<string, unknown>[];
  respond: (responder: Responder) => void;
  uninstall: () => void;
}

export const ok = (value: unknown): string => JSON.stringify({ ok: value });
export const err = (value: unknown): string => JSON.stringify({ err: value });

export function installFakeBridge(responder: Responder = () => ok(null)): FakeBridge {
  let current = responder;
  const messages: Record<string, unknown>[] = [];
  window.webkit = {
    messageHandlers: {
      vo_ipc: {
        postMessage(message: unknown) {
          // Like WebKit, the backend sees a copy of the message, never the page's own object.
          const copy = JSON.parse(JSON.stringify(message)) as Record<string, unknown>;
          messages.push(copy);
          return Promise.resolve().then(() => current(copy));
        },
      },
    },
  };
  return {
    messages,
    respond: (next) => {
      current = next;
    },
    uninstall: () => {
      delete window.webkit;
    },
  };
}
