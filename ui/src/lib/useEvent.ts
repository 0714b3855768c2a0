import { useEffect, useRef } from "react";
import { events, type EventMap, type EventName } from "../bindings";
import type { EventCallback } from "./bridge";

/**
 * Listens to an event for as long as the component is mounted. The latest handler is called,
 * so a handler that closes over changing state needs no re-subscription.
 */
export function useEvent<K extends EventName>(name: K, handler: EventCallback<EventMap[K]>): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => events.listen(name, (event) => latest.current(event)), [name]);
}
