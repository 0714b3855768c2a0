import type { PersistOptions, PersistStorage, StorageValue } from "zustand/middleware";

// The UI settings that a page keeps in its local storage. Each record is stored under its key
// as {"state": {...}, "version": n}; a record of another version is not used (the holder keeps
// its initial values and the page's console says why).

export const PERSISTED_RECORDS = {
  "vostrelle-navigation": { version: 1, fields: ["activeTab"] },
  "vostrelle-scope": { version: 2, fields: ["scope"] },
  "vostrelle-update": { version: 0, fields: ["autoCheckEnabled", "autoDownloadEnabled", "lastChecked"] },
  "vostrelle-settings": {
    version: 0,
    fields: [
      "launchOnStartup",
      "minimizeToTray",
      "claudePluginsDiscovery",
      "claudeMcpPlugin",
      "remoteSessionCompat",
      "packageNotifications",
      "systemNotifications",
      "analytics",
      "crashReports",
      "syncIntervalSeconds",
    ],
  },
} as const satisfies Record<string, { version: number; fields: readonly string[] }>;

export type PersistedRecordKey = keyof typeof PERSISTED_RECORDS;
export type PersistedFields<K extends PersistedRecordKey> = (typeof PERSISTED_RECORDS)[K]["fields"][number];

function storageArea(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    // Access to local storage itself can be refused; the page then keeps its state in memory.
    return undefined;
  }
}

/**
 * Local storage that never fails its caller: a record that cannot be read counts as absent, and
 * one that cannot be written (storage full or refused) leaves the holder working in memory.
 */
export function safeLocalStorage<S>(): PersistStorage<S> {
  return {
    getItem(name) {
      try {
        const text = storageArea()?.getItem(name);
        if (text === null || text === undefined) return null;
        const value: unknown = JSON.parse(text);
        return value !== null && typeof value === "object" ? (value as StorageValue<S>) : null;
      } catch (error) {
        console.warn(`Ignoring unreadable stored settings "${name}":`, error);
        return null;
      }
    },
    setItem(name, value) {
      try {
        storageArea()?.setItem(name, JSON.stringify(value));
      } catch (error) {
        console.warn(`Could not store settings "${name}"; keeping them in memory:`, error);
      }
    },
    removeItem(name) {
      try {
        storageArea()?.removeItem(name);
      } catch {
        // Nothing to keep consistent: the record simply stays.
      }
    },
  };
}

function pick(source: unknown, fields: readonly string[]): Record<string, unknown> {
  const picked: Record<string, unknown> = {};
  if (source === null || typeof source !== "object" || Array.isArray(source)) return picked;
  for (const name of fields) {
    if (Object.hasOwn(source, name)) picked[name] = (source as Record<string, unknown>)[name];
  }
  return picked;
}

/**
 * The `persist` options of the holder of one record: its key and version, only the record's own
 * fields written, and only those fields laid over the initial state when it is read back, so a
 * stored record can never replace a holder's actions or add members of its own.
 */
export function persistedRecord<S extends object, K extends PersistedRecordKey>(key: K): PersistOptions<S, Partial<S>> {
  const { version, fields } = PERSISTED_RECORDS[key];
  return {
    name: key,
    version,
    storage: safeLocalStorage<Partial<S>>(),
    partialize: (state) => pick(state, fields) as Partial<S>,
    merge: (persisted, current) => ({ ...current, ...pick(persisted, fields) }),
  };
}
