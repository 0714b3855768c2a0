#!/usr/bin/env node
// Writes src/bindings.ts, the typed command and event bindings of the UI, from the backend's
// command catalogue (bindings/catalogue.json; its format is described in bindings/README.md).
//
//   node scripts/gen-bindings.mjs            regenerate src/bindings.ts
//   node scripts/gen-bindings.mjs --check    exit 1 when src/bindings.ts is out of date
//   node scripts/gen-bindings.mjs --catalogue FILE --out FILE

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const DEFAULT_CATALOGUE = resolve(uiDir, "bindings/catalogue.json");
export const DEFAULT_OUT = resolve(uiDir, "src/bindings.ts");

const COMMAND_NAME = /^[a-z][a-z0-9]*(_[a-z0-9]+)*$/;
const EVENT_NAME = /^[a-z][a-z0-9]*(-[a-z0-9]+)*$/;
const CAMEL_KEY = /^[a-z][A-Za-z0-9]*$/;
const TYPE_NAME = /^[A-Z][A-Za-z0-9]*$/;
const IDENTIFIER = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
// Names that the generated module declares itself; a catalogue type must not shadow them.
const RESERVED_TYPE_NAMES = new Set(["CommandMap", "CommandName", "EventMap", "EventName", "EventCallback", "UnlistenFn", "BridgeEvent"]);

export class CatalogueError extends Error {}

function fail(where, message) {
  throw new CatalogueError(`${where}: ${message}`);
}

function checkKeys(where, value, required, optional = []) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) fail(where, "expected an object");
  for (const key of required) if (!(key in value)) fail(where, `missing field \`${key}\``);
  for (const key of Object.keys(value)) {
    if (!required.includes(key) && !optional.includes(key)) fail(where, `unknown field \`${key}\``);
  }
}

function checkString(where, value) {
  if (typeof value !== "string") fail(where, "expected a string");
  return value;
}

// A type is a TypeScript type expression on one line; the compiler checks the rest.
function checkType(where, value) {
  checkString(where, value);
  if (value.trim() === "" || /[\r\n;{}]/.test(value)) fail(where, `not a one-line type expression: ${JSON.stringify(value)}`);
  return value;
}

function checkOptional(where, value) {
  if (value !== undefined && typeof value !== "boolean") fail(where, "expected a boolean");
  return value === true;
}

function checkUnique(where, seen, name) {
  if (seen.has(name)) fail(where, `duplicate name ${JSON.stringify(name)}`);
  seen.add(name);
}

function checkFields(where, fields, keyPattern) {
  if (!Array.isArray(fields)) fail(where, "expected a list");
  const seen = new Set();
  return fields.map((field, i) => {
    const at = `${where}[${i}]`;
    checkKeys(at, field, ["key", "type"], ["optional"]);
    const key = checkString(`${at}.key`, field.key);
    if (!keyPattern.test(key)) fail(`${at}.key`, `not a camelCase key: ${JSON.stringify(key)}`);
    checkUnique(at, seen, key);
    return { key, type: checkType(`${at}.type`, field.type), optional: checkOptional(`${at}.optional`, field.optional) };
  });
}

/** Reads and checks a parsed catalogue; throws `CatalogueError` naming the first fault. */
export function readCatalogue(catalogue) {
  checkKeys("catalogue", catalogue, ["commands", "events", "types"]);
  if (!Array.isArray(catalogue.commands)) fail("commands", "expected a list");
  if (!Array.isArray(catalogue.events)) fail("events", "expected a list");

  const commandNames = new Set();
  const functionNames = new Set();
  const commands = catalogue.commands.map((command, i) => {
    const at = `commands[${i}]`;
    checkKeys(at, command, ["name", "args", "result"], ["async", "doc"]);
    const name = checkString(`${at}.name`, command.name);
    if (!COMMAND_NAME.test(name)) fail(`${at}.name`, `not a snake_case command name: ${JSON.stringify(name)}`);
    checkUnique(at, commandNames, name);
    const functionName = camelCase(name);
    checkUnique(at, functionNames, functionName);
    if (command.async !== undefined && typeof command.async !== "boolean") fail(`${at}.async`, "expected a boolean");
    const doc = command.doc === undefined ? "" : checkString(`${at}.doc`, command.doc);
    return { name, functionName, doc, args: checkFields(`${at}.args`, command.args, CAMEL_KEY), result: checkType(`${at}.result`, command.result) };
  });

  const eventNames = new Set();
  const events = catalogue.events.map((event, i) => {
    const at = `events[${i}]`;
    checkKeys(at, event, ["name", "payload"]);
    const name = checkString(`${at}.name`, event.name);
    if (!EVENT_NAME.test(name)) fail(`${at}.name`, `not a kebab-case event name: ${JSON.stringify(name)}`);
    checkUnique(at, eventNames, name);
    return { name, payload: checkType(`${at}.payload`, event.payload) };
  });

  const types = catalogue.types;
  if (types === null || typeof types !== "object" || Array.isArray(types)) fail("types", "expected an object");
  // Sorted, so the output does not depend on the order in which the backend met the types.
  const namedTypes = Object.keys(types)
    .sort()
    .map((name) => {
      const at = `types.${name}`;
      if (!TYPE_NAME.test(name)) fail(at, "not a PascalCase type name");
      if (RESERVED_TYPE_NAMES.has(name)) fail(at, "the bindings declare this name themselves");
      const type = types[name];
      if (type !== null && typeof type === "object" && "fields" in type) {
        checkKeys(at, type, ["fields"]);
        return { name, fields: checkFields(`${at}.fields`, type.fields, IDENTIFIER) };
      }
      checkKeys(at, type, ["alias"]);
      return { name, alias: checkType(`${at}.alias`, type.alias) };
    });

  return { commands, events, types: namedTypes };
}

function camelCase(snake) {
  return snake.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

function docComment(text, indent) {
  if (text.trim() === "") return "";
  const lines = text.replace(/\*\//g, "*\\/").split(/\r?\n/);
  if (lines.length === 1) return `${indent}/** ${lines[0]} */\n`;
  return `${indent}/**\n${lines.map((l) => `${indent} *${l === "" ? "" : ` ${l}`}`).join("\n")}\n${indent} */\n`;
}

function fieldList(fields) {
  return fields.map((f) => `${f.key}${f.optional ? "?" : ""}: ${f.type}`);
}

function objectType(fields) {
  return fields.length === 0 ? "Record<string, never>" : `{ ${fieldList(fields).join("; ")} }`;
}

/** The text of src/bindings.ts for a parsed catalogue. */
export function generateBindings(catalogue) {
  const { commands, events, types } = readCatalogue(catalogue);
  const out = [];
  out.push("// Generated by scripts/gen-bindings.mjs from bindings/catalogue.json. Do not edit:");
  out.push("// change the catalogue (it mirrors the backend's command catalogue) and run `npm run gen:bindings`.");
  out.push("");
  out.push('import { emit, invoke, listen, once, type EventCallback, type UnlistenFn } from "./lib/bridge";');
  out.push("");

  for (const type of types) {
    if (type.fields) {
      if (type.fields.length === 0) {
        out.push(`export type ${type.name} = Record<string, never>;`);
      } else {
        out.push(`export interface ${type.name} {`);
        for (const line of fieldList(type.fields)) out.push(`  ${line};`);
        out.push("}");
      }
    } else {
      out.push(`export type ${type.name} = ${type.alias};`);
    }
    out.push("");
  }

  out.push("/** Every command: its arguments (camelCase keys) and its result. */");
  out.push("export interface CommandMap {");
  for (const c of commands) out.push(`  ${c.name}: { args: ${objectType(c.args)}; result: ${c.result} };`);
  out.push("}");
  out.push("");
  out.push("export type CommandName = keyof CommandMap;");
  out.push("");

  out.push("/** Typed wrappers of the backend's commands; each fails with the `AppError` the command returns. */");
  out.push("export const commands = {");
  for (const c of commands) {
    out.push(docComment(c.doc, "  ").trimEnd() || null);
    const params = c.args.length === 0 ? "" : `args: CommandMap["${c.name}"]["args"]`;
    const optionalOnly = c.args.length > 0 && c.args.every((a) => a.optional);
    const param = optionalOnly ? `${params} = {}` : params;
    out.push(`  ${c.functionName}(${param}): Promise<CommandMap["${c.name}"]["result"]> {`);
    out.push(`    return invoke("${c.name}"${c.args.length === 0 ? "" : ", args"});`);
    out.push("  },");
  }
  out.push("};");
  out.push("");

  out.push("/** Every event that passes between the backend and the pages: its payload. */");
  out.push("export interface EventMap {");
  for (const e of events) out.push(`  "${e.name}": ${e.payload};`);
  out.push("}");
  out.push("");
  out.push("export type EventName = keyof EventMap;");
  out.push("");
  out.push("export const EVENT_NAMES: readonly EventName[] = [");
  for (const e of events) out.push(`  "${e.name}",`);
  out.push("];");
  out.push("");
  out.push("/** Typed subscriptions to, and emission of, the events above. */");
  out.push("export const events = {");
  out.push("  listen<K extends EventName>(name: K, callback: EventCallback<EventMap[K]>): UnlistenFn {");
  out.push("    return listen(name, callback);");
  out.push("  },");
  out.push("  once<K extends EventName>(name: K, callback: EventCallback<EventMap[K]>): UnlistenFn {");
  out.push("    return once(name, callback);");
  out.push("  },");
  out.push("  emit<K extends EventName>(name: K, payload: EventMap[K]): Promise<void> {");
  out.push("    return emit(name, payload);");
  out.push("  },");
  out.push("};");
  out.push("");
  return out.filter((line) => line !== null).join("\n");
}

function main(argv) {
  let cataloguePath = DEFAULT_CATALOGUE;
  let outPath = DEFAULT_OUT;
  let check = false;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--check") check = true;
    else if (arg === "--catalogue" && i + 1 < argv.length) cataloguePath = resolve(argv[++i]);
    else if (arg === "--out" && i + 1 < argv.length) outPath = resolve(argv[++i]);
    else {
      console.error(`gen-bindings: unknown argument ${JSON.stringify(arg)}`);
      return 2;
    }
  }

  let text;
  try {
    text = generateBindings(JSON.parse(readFileSync(cataloguePath, "utf8")));
  } catch (error) {
    console.error(`gen-bindings: ${cataloguePath}: ${error instanceof Error ? error.message : String(error)}`);
    return 1;
  }

  if (check) {
    let current = "";
    try {
      current = readFileSync(outPath, "utf8");
    } catch {
      // A missing file is out of date like any other.
    }
    if (current !== text) {
      console.error(`gen-bindings: ${outPath} is out of date; run \`npm run gen:bindings\``);
      return 1;
    }
    return 0;
  }
  writeFileSync(outPath, text);
  return 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  process.exitCode = main(process.argv.slice(2));
}
