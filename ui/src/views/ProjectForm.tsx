import { useEffect, useRef, useState, type ReactNode } from "react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { useForm, useFieldArray, useWatch, type Control, type UseFormRegister, type UseFormSetValue } from "react-hook-form";
import {
  commands,
  type CreateProjectRequest,
  type EnvVarMethod,
  type HoudiniEdition,
  type HoudiniInstallation,
  type Project,
  type SideFxBuildsResponse,
} from "../bindings";
import { errorMessage, reportError } from "../lib/errors";
import { PACKAGE_SPEC_HINT, PACKAGE_SPEC_PLACEHOLDER, checkProjectSpec } from "../lib/packageSpec";
import { IMAGE_ASPECT, cropImageFile, pickImageFile, uploadImage, useImageDataUrl, type CroppedImage, type ImageKind } from "../lib/projectImages";
import { Button, Dialog, Switch, useOpenings } from "../components/ui";
import { EditionField } from "./projects/EditionField";
import { PackagePicker } from "./projects/PackagePicker";
import { issueTextFor } from "./projects/PackageCheck";
import { PackageSetup } from "./projects/PackageSetup";
import { RequiredVariableField, useRequiredVariables } from "./projects/RequiredVariables";
import { committedSpec, requiredByRow, selectedSpecs, type RequiredVariable } from "./projects/requiredVariables";
import { useEditions } from "./projects/editions";

export interface ProjectFormValues {
  name: string;
  description: string;
  houdiniVersion: string;
  /**
   * The package rows: the text as typed, and the spec the row selects (`committed`): a row's text
   * counts once it is chosen in the picker, stored, or committed by the TD (Enter or leaving the
   * field), never while it is typed.
   */
  packages: { spec: string; committed: string }[];
  envVars: { name: string; value: string; method: EnvVarMethod }[];
  /** Packages (any version of each) and variables the project keeps but switches off; the form keeps them as they are, but for a required field filled in. */
  disabledPackageIds: string[];
  disabledEnvVars: string[];
  /** Whether the default package (vostrelle/vostrelle) comes first in the project's packages. */
  includeDefaultPackage: boolean;
  banner: ImageChoice;
  splash: ImageChoice;
  /** The Houdini edition launches of this project ask for; "auto" takes the installed one. */
  edition: HoudiniEdition;
}

export interface HoudiniVersionOption {
  version: string;
  source: "installed" | "available";
}

/**
 * What the Houdini version field offers: the installed builds first, then the builds service's
 * (newest first) that are not installed, each with where it comes from.
 */
export function houdiniVersionOptions(installations: readonly HoudiniInstallation[], builds: SideFxBuildsResponse | null): HoudiniVersionOption[] {
  const installed = [...new Set(installations.filter((i) => i.isValid).map((i) => i.version))];
  const have = new Set(installed);
  const available = Object.entries(builds?.versions ?? {})
    .flatMap(([series, group]) => (group?.builds ?? []).map((b) => `${series}.${b.build}`))
    .filter((v) => !have.has(v))
    .sort((a, b) => b.localeCompare(a, undefined, { numeric: true }));
  return [
    ...installed.map((version) => ({ version, source: "installed" as const })),
    ...[...new Set(available)].map((version) => ({ version, source: "available" as const })),
  ];
}

// The builds service's production builds, asked once per page; a failure (no SideFX account
// linked, offline) leaves the installed builds alone in the list and is asked again next time.
let availableBuilds: Promise<SideFxBuildsResponse | null> | null = null;
function useAvailableBuilds(open: boolean): SideFxBuildsResponse | null {
  const [builds, setBuilds] = useState<SideFxBuildsResponse | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    availableBuilds ??= commands.sidefxListBuilds({ onlyProduction: true }).then(
      (response) => response ?? null,
      () => {
        availableBuilds = null;
        return null;
      },
    );
    void availableBuilds.then((response) => live && setBuilds(response));
    return () => {
      live = false;
    };
  }, [open]);
  return builds;
}

/** A project image in the form: the stored URL (null for none), or a crop that the save uploads. */
export interface ImageChoice {
  url: string | null;
  crop: CroppedImage | null;
}

export function formValuesOf(project: Project | null): ProjectFormValues {
  const none: ImageChoice = { url: null, crop: null };
  if (!project) {
    return { name: "", description: "", houdiniVersion: "", packages: [], envVars: [], disabledPackageIds: [], disabledEnvVars: [], includeDefaultPackage: true, banner: none, splash: none, edition: "auto" };
  }
  return {
    name: project.name,
    description: project.description ?? "",
    houdiniVersion: project.houdiniVersion,
    packages: project.packageIds.map((spec) => ({ spec, committed: spec })),
    envVars: Object.entries(project.envVars).map(([name, value]) => ({ name, value, method: project.envVarMethods?.[name] ?? "set" })),
    disabledPackageIds: project.disabledPackageIds ?? [],
    disabledEnvVars: project.disabledEnvVars ?? [],
    // A project stored before the flag existed has none, which means included.
    includeDefaultPackage: project.includeDefaultPackage ?? true,
    banner: { url: project.bannerUrl, crop: null },
    splash: { url: project.splashUrl, crop: null },
    edition: "auto",
  };
}

/** The URL an image choice stands for once saved: a new crop is uploaded first. */
async function settleImage(kind: ImageKind, choice: ImageChoice): Promise<string | null> {
  if (!choice.crop) return choice.url;
  try {
    return await uploadImage(kind, choice.crop);
  } catch (error) {
    throw new Error(`Could not upload the ${kind}: ${errorMessage(error)}`);
  }
}

/** The create request a filled-in form stands for, with its images' URLs; blank rows are left out. */
export function requestOf(
  values: ProjectFormValues,
  organizationSlug: string | null,
  images: { bannerUrl: string | null; splashUrl: string | null } = { bannerUrl: values.banner.url, splashUrl: values.splash.url },
): CreateProjectRequest {
  const envVars: Record<string, string> = {};
  const envVarMethods: Record<string, EnvVarMethod> = {};
  for (const row of values.envVars) {
    const name = row.name.trim();
    if (name === "") continue;
    envVars[name] = row.value;
    if (row.method !== "set") envVarMethods[name] = row.method;
  }
  return {
    name: values.name.trim(),
    description: values.description.trim() === "" ? null : values.description.trim(),
    houdiniVersion: values.houdiniVersion.trim(),
    platform: null,
    houdiniPath: null,
    scenePath: null,
    hipPath: null,
    envVars,
    envVarMethods,
    packageIds: values.packages.map((p) => p.spec.trim()).filter((s) => s !== ""),
    disabledPackageIds: null,
    disabledEnvVars: null,
    bannerUrl: images.bannerUrl,
    splashUrl: images.splashUrl,
    organizationSlug,
    includeDefaultPackage: values.includeDefaultPackage,
  };
}

function sameTexts(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((text, i) => text === b[i]);
}

const INPUT = "h-8 w-full rounded-md border border-white/10 bg-black/30 px-2 text-xs text-zinc-100 focus-visible:outline-2 focus-visible:outline-indigo-400";
const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** A package row's message, or true: a blank row is dropped on save, anything else must be a spec the project can pin. */
export function validatePackageRow(text: string): true | string {
  const spec = text.trim();
  if (spec === "") return true;
  const check = checkProjectSpec(spec);
  return check.ok ? true : check.message;
}

/** What the registries say of a row's pinned version: a problem that holds the save up, or a warning that does not. */
export type RowAnswer = true | { message: string; holds: boolean };

/**
 * Asks the registries whether a row's pinned version is published, once per text (and Houdini
 * version) for the form's life: a version they do not list would fail the preparation, so the form
 * says so, and what a spec without a version would get instead, before saving. A yanked version still
 * installs when pinned exactly, so the form says it is yanked without holding the save up; nor does a
 * check that cannot be made.
 */
function usePublishedVersionCheck(targetId: string | null, houdiniVersion: () => string): (text: string) => Promise<RowAnswer> {
  const answers = useRef(new Map<string, Promise<RowAnswer>>());
  return (text) => {
    const spec = text.trim();
    const check = checkProjectSpec(spec);
    if (!check.ok || check.spec.version === null || check.spec.version === "latest") return Promise.resolve(true);
    const houdini = houdiniVersion().trim();
    const key = `${spec}\n${houdini}`;
    let answer = answers.current.get(key);
    if (!answer) {
      answer = (async (): Promise<RowAnswer> => {
        try {
          const report = await commands.verifyProjectPackages({ packageSpecs: [spec], targetId });
          const issue = report.issues.find((i) => i.spec === spec && (i.kind === "versionUnavailable" || i.kind === "versionYanked"));
          return issue ? { message: await issueTextFor(issue, houdini), holds: issue.kind === "versionUnavailable" } : true;
        } catch {
          return true;
        }
      })();
      answers.current.set(key, answer);
    }
    return answer;
  };
}

/** The row's validation: only a problem that holds the save up fails it. */
function holdsSave(check: (text: string) => Promise<RowAnswer>): (text: string) => Promise<true | string> {
  return async (text) => {
    const answer = await check(text);
    return answer === true || !answer.holds ? true : answer.message;
  };
}

/** How long typing in a package row rests before its version is looked up. */
export const ROW_CHECK_DELAY_MS = 500;

/** A package row's published-version problem or warning while it is typed, once the typing rests; null for none. */
function useTypedRowProblem(control: Control<ProjectFormValues>, index: number, check: (text: string) => Promise<RowAnswer>): { message: string; holds: boolean } | null {
  const text = useWatch({ control, name: `packages.${index}.spec` }) ?? "";
  // What a spec without a version gets depends on the Houdini version: a change asks again.
  const houdini = useWatch({ control, name: "houdiniVersion" });
  const [problem, setProblem] = useState<{ text: string; message: string; holds: boolean } | null>(null);
  const latest = useRef(check);
  latest.current = check;
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      void latest.current(text).then((answer) => {
        if (live) setProblem(answer === true ? null : { text, ...answer });
      });
    }, ROW_CHECK_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text, houdini]);
  // An answer about an earlier text is not shown under a later one.
  return problem && problem.text === text ? problem : null;
}

/**
 * Whether the focus leaves a field of the form for what closes it: its Cancel or × button, or the
 * question whether to drop the changes (outside the form's dialog). A spec left that way is not
 * committed: a form being cancelled selects nothing new.
 */
function closesTheForm(field: Element, to: EventTarget | null): boolean {
  if (!(to instanceof Element)) return false;
  const dialog = field.closest("[role=dialog]");
  return dialog === null || !dialog.contains(to) || to.closest("[data-closes-form], button[aria-label='Close']") !== null;
}

/**
 * One package row: the spec, its remove button and what is wrong with it, also while it is typed;
 * below it, a required field for each variable its package needs the project to give a value.
 */
function PackageRow({
  index,
  control,
  register,
  error,
  check,
  onRemove,
  onCommit,
  required,
  onVariable,
}: {
  index: number;
  control: Control<ProjectFormValues>;
  register: UseFormRegister<ProjectFormValues>;
  error: string | undefined;
  check: (text: string) => Promise<RowAnswer>;
  onRemove: () => void;
  /** The TD is done with the row's text: Enter, or leaving the field. */
  onCommit: () => void;
  required: readonly RequiredVariable[];
  onVariable: (key: string, value: string) => void;
}) {
  const typed = useTypedRowProblem(control, index, check);
  const problem = error ?? (typed?.holds ? typed.message : undefined);
  const warning = problem ? null : typed?.message ?? null;
  const field = register(`packages.${index}.spec`, { validate: { spec: validatePackageRow, published: holdsSave(check) } });
  return (
    <li>
      <div className="flex gap-1">
        <input
          aria-label={`Package ${index + 1}`}
          aria-invalid={problem ? true : undefined}
          aria-describedby={problem || warning ? `package-${index}-problem` : "package-spec-hint"}
          placeholder={PACKAGE_SPEC_PLACEHOLDER}
          className={`${INPUT} font-mono`}
          {...field}
          onBlur={(e) => {
            if (!closesTheForm(e.currentTarget, e.relatedTarget)) onCommit();
            return field.onBlur(e);
          }}
          onKeyDown={(e) => {
            // Enter takes the spec the TD typed; it does not save the form under it.
            if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
            e.preventDefault();
            onCommit();
          }}
        />
        <Button variant="ghost" aria-label={`Remove package ${index + 1}`} onClick={onRemove}>
          ×
        </Button>
      </div>
      {problem ? (
        <p id={`package-${index}-problem`} className="mt-1 text-xs text-rose-300" data-testid="package-problem">
          {problem}
        </p>
      ) : warning ? (
        <p id={`package-${index}-problem`} className="mt-1 text-xs text-amber-200" data-testid="package-warning">
          {warning}
        </p>
      ) : null}
      {required.map((variable) => (
        <RequiredVariableField key={`${variable.packageName}:${variable.key}`} variable={variable} id={`package-${index}-variable-${variable.key}`} control={control} onChange={onVariable} />
      ))}
    </li>
  );
}

type ProjectFormProps = {
  open: boolean;
  project: Project | null;
  installations: readonly HoudiniInstallation[];
  organizationSlug: string | null;
  onClose: () => void;
  onSaved?: (project: Project) => void;
  /** The values to start from when they do not come from a personal project (a team project or its draft). */
  initial?: ProjectFormValues;
  /** The id whose edition the form edits when it is not the personal project's. */
  projectId?: string | null;
  title?: string;
  submitLabel?: string;
  /** Saves elsewhere than the personal projects (a team project, a draft); returns the saved project's id. */
  save?: (request: CreateProjectRequest) => Promise<string>;
  /** Fields shown above the name (the team a new team project goes to). */
  top?: ReactNode;
};

/**
 * The project form, New or Edit. Each opening is a form of its own: what was typed in a discarded
 * form, or submitted from the last one, is gone, and the next opening starts from the project (or
 * from nothing) and asks the registries as a first form does.
 */
export function ProjectForm(props: ProjectFormProps) {
  const opening = useOpenings(props.open);
  return <ProjectFormOpening key={opening} {...props} />;
}

function ProjectFormOpening({
  open,
  project,
  installations,
  organizationSlug,
  onClose,
  onSaved,
  initial,
  projectId,
  title,
  submitLabel,
  save,
  top,
}: ProjectFormProps) {
  const editions = useEditions((s) => s.editions);
  const editedId = projectId ?? project?.id ?? null;
  const start = initial ?? formValuesOf(project);
  const form = useForm<ProjectFormValues>({ values: { ...start, edition: (editedId ? editions[editedId] : undefined) ?? start.edition } });
  const { register, handleSubmit, formState, control, setError, setValue } = form;
  const packages = useFieldArray({ control, name: "packages" });
  const envVars = useFieldArray({ control, name: "envVars" });
  const versionOptions = houdiniVersionOptions(installations, useAvailableBuilds(open));
  const publishedVersion = usePublishedVersionCheck(editedId, () => form.getValues("houdiniVersion"));
  const toSupply = useRequiredVariables(control, open, editedId);
  // A row's fields follow the spec it selects, so they stay put while its text is retyped.
  const [rows, disabledPackageIds, switchedOff] = useWatch({ control, name: ["packages", "disabledPackageIds", "disabledEnvVars"] });
  const required = requiredByRow(
    rows.map((p) => p.committed),
    toSupply,
  );
  const ownSpecs = selectedSpecs({ packages: rows, disabledPackageIds, includeDefaultPackage: false });
  // A required field edits the project's variable of its name (the last row of that name, as the save
  // keeps it), or adds one; a value given there is one the launches are to read, so a variable the
  // project switched off is switched on.
  const setVariable = (key: string, value: string) => {
    const off = form.getValues("disabledEnvVars");
    if (off.includes(key)) setValue("disabledEnvVars", off.filter((name) => name !== key), { shouldDirty: true });
    const at = form.getValues("envVars").findLastIndex((row) => row.name.trim() === key);
    if (at >= 0) setValue(`envVars.${at}.value`, value, { shouldDirty: true });
    else envVars.append({ name: key, value, method: "set" }, { shouldFocus: false });
  };
  const variableNames = useWatch({ control, name: "envVars" });
  const envVarName = (i: number) => variableNames[i]?.name.trim() ?? "";
  // A typed spec counts once the TD commits it, and only when it is a spec.
  const commitRow = (index: number) => {
    const text = committedSpec(form.getValues(`packages.${index}.spec`) ?? "");
    if (form.getValues(`packages.${index}.committed`) !== text) setValue(`packages.${index}.committed`, text);
  };

  const submit = handleSubmit(async (values) => {
    try {
      // The images go up first: a project never points at an image that is not there.
      const [bannerUrl, splashUrl] = await Promise.all([settleImage("banner", values.banner), settleImage("splash", values.splash)]);
      // Uploaded once: a save that fails after this point does not upload again.
      if (values.banner.crop) setValue("banner", { url: bannerUrl, crop: null });
      if (values.splash.crop) setValue("splash", { url: splashUrl, crop: null });
      const request = requestOf(values, organizationSlug, { bannerUrl, splashUrl });
      // Sent only when a required field switched a variable on: null keeps the stored list.
      if (!sameTexts(values.disabledEnvVars, start.disabledEnvVars)) request.disabledEnvVars = values.disabledEnvVars;
      const storeEdition = async (id: string) => {
        if (values.edition !== (editions[id] ?? "auto")) await useEditions.getState().setEdition(id, values.edition);
      };
      if (save) {
        await storeEdition(await save(request));
        return;
      }
      const saved = project
        ? await commands.updateProject({
            request: {
              id: project.id,
              name: request.name,
              description: request.description,
              houdiniVersion: request.houdiniVersion,
              // Left as they are: null keeps the stored value.
              platform: null,
              envVars: request.envVars,
              envVarMethods: request.envVarMethods,
              packageIds: request.packageIds,
              disabledPackageIds: null,
              disabledEnvVars: request.disabledEnvVars,
              // A URL replaces the stored image, null removes it.
              bannerUrl: request.bannerUrl,
              splashUrl: request.splashUrl,
              includeDefaultPackage: request.includeDefaultPackage,
            },
          })
        : await commands.createProject({ request });
      await storeEdition(saved.id);
      onSaved?.(saved);
    } catch (error) {
      setError("root", { message: errorMessage(error, "Could not save the project") });
    }
  });

  return (
    <Dialog
      open={open}
      onOpenChange={(o) => (o ? undefined : onClose())}
      title={title ?? (project ? `Edit ${project.name}` : "New project")}
      wide
      dirty={formState.isDirty && !formState.isSubmitting}
      footer={
        <>
          {/* Closes as Escape and × do: an edited form asks before its changes are dropped. */}
          <DialogPrimitive.Close asChild>
            <Button variant="ghost" data-closes-form>
              Cancel
            </Button>
          </DialogPrimitive.Close>
          <Button type="submit" form="project-form" variant="primary" disabled={!formState.isDirty || formState.isSubmitting}>
            {submitLabel ?? (project ? "Save" : "Create project")}
          </Button>
        </>
      }
    >
      <form id="project-form" onSubmit={(e) => void submit(e)} className="space-y-3 p-4" noValidate>
        {top}
        <div>
          <label htmlFor="project-name" className="mb-1 block text-xs text-zinc-300">
            Name
          </label>
          <input id="project-name" className={INPUT} {...register("name", { validate: (v) => v.trim() !== "" || "Give the project a name" })} />
          {formState.errors.name ? <p className="mt-1 text-xs text-rose-300">{formState.errors.name.message}</p> : null}
        </div>
        <div>
          <label htmlFor="project-description" className="mb-1 block text-xs text-zinc-300">
            Description
          </label>
          <textarea id="project-description" rows={2} className={`${INPUT} h-auto py-1`} {...register("description")} />
        </div>
        <div>
          <label htmlFor="project-houdini" className="mb-1 block text-xs text-zinc-300">
            Houdini version
          </label>
          <input
            id="project-houdini"
            list="installed-houdini-versions"
            placeholder="20.5.410"
            className={INPUT}
            {...register("houdiniVersion", {
              validate: (v) => /^\d+\.\d+(\.\d+)?$/.test(v.trim()) || "Use a version such as 20.5 or 20.5.410",
            })}
          />
          <datalist id="installed-houdini-versions">
            {versionOptions.map((o) => (
              <option key={o.version} value={o.version}>
                {`${o.version} · ${o.source === "installed" ? "installed" : "available from SideFX"}`}
              </option>
            ))}
          </datalist>
          {formState.errors.houdiniVersion ? <p className="mt-1 text-xs text-rose-300">{formState.errors.houdiniVersion.message}</p> : null}
        </div>
        <EditionField control={control} setValue={setValue} />
        <fieldset>
          <legend className="mb-1 text-xs text-zinc-300">Packages</legend>
          <p id="package-spec-hint" className="mb-1 text-xs text-zinc-400">
            {PACKAGE_SPEC_HINT}
          </p>
          <ul className="space-y-1">
            {packages.fields.map((field, i) => (
              <PackageRow
                key={field.id}
                index={i}
                control={control}
                register={register}
                error={formState.errors.packages?.[i]?.spec?.message}
                check={publishedVersion}
                onRemove={() => packages.remove(i)}
                onCommit={() => commitRow(i)}
                required={required.rows[i] ?? []}
                onVariable={setVariable}
              />
            ))}
          </ul>
          {required.elsewhere.map((variable) => (
            <RequiredVariableField key={`${variable.packageName}:${variable.key}`} variable={variable} id={`package-variable-${variable.key}`} control={control} onChange={setVariable} />
          ))}
          <div className="mt-1 flex gap-1">
            <PackagePicker control={control} onPick={(spec) => packages.append({ spec, committed: spec })} />
            <Button variant="ghost" onClick={() => packages.append({ spec: "", committed: "" })}>
              + Type a spec
            </Button>
          </div>
          <DefaultPackageSwitch control={control} setValue={setValue} />
        </fieldset>
        <fieldset>
          <legend className="mb-1 text-xs text-zinc-300">Environment variables</legend>
          <ul className="space-y-1">
            {envVars.fields.map((field, i) => (
              <li key={field.id} className="flex gap-1">
                <input
                  aria-label={`Variable ${i + 1} name`}
                  placeholder="NAME"
                  className={`${INPUT} w-28 font-mono`}
                  {...register(`envVars.${i}.name`, { validate: (v) => v.trim() === "" || ENV_NAME.test(v.trim()) || "Letters, digits and _ only" })}
                />
                <input aria-label={`Variable ${i + 1} value`} placeholder="value" className={`${INPUT} font-mono`} {...register(`envVars.${i}.value`)} />
                {switchedOff.includes(envVarName(i)) ? (
                  <span className="self-center rounded bg-white/5 px-1 text-[11px] text-zinc-400" title="Switched off: launches leave this variable unset" data-testid="variable-switched-off">
                    off
                  </span>
                ) : null}
                <select aria-label={`Variable ${i + 1} method`} className="h-8 rounded-md border border-white/10 bg-zinc-800 px-1 text-xs" {...register(`envVars.${i}.method`)}>
                  <option value="set">set</option>
                  <option value="prepend">prepend</option>
                  <option value="append">append</option>
                </select>
                <Button variant="ghost" aria-label={`Remove variable ${i + 1}`} onClick={() => envVars.remove(i)}>
                  ×
                </Button>
              </li>
            ))}
          </ul>
          {formState.errors.envVars?.some?.((e) => e?.name) ? <p className="mt-1 text-xs text-rose-300">Variable names use letters, digits and _ only</p> : null}
          <Button variant="ghost" className="mt-1" onClick={() => envVars.append({ name: "", value: "", method: "set" })}>
            + Add variable
          </Button>
          <PackageSetup specs={ownSpecs} getValues={form.getValues} setValue={setValue} projectId={editedId} />
        </fieldset>
        <fieldset>
          <legend className="mb-1 text-xs text-zinc-300">Images</legend>
          <div className="flex gap-3">
            <ImagePicker kind="banner" control={control} setValue={setValue} />
            <ImagePicker kind="splash" control={control} setValue={setValue} />
          </div>
        </fieldset>
        {formState.errors.root ? (
          <p role="alert" className="text-xs text-rose-300">
            {formState.errors.root.message}
          </p>
        ) : null}
      </form>
    </Dialog>
  );
}

function DefaultPackageSwitch({ control, setValue }: { control: Control<ProjectFormValues>; setValue: UseFormSetValue<ProjectFormValues> }) {
  const included = useWatch({ control, name: "includeDefaultPackage" });
  return (
    <Switch
      checked={included}
      onChange={() => setValue("includeDefaultPackage", !included, { shouldDirty: true })}
      label="Include the Vostrelle package"
      description="vostrelle/vostrelle comes first in every launch: the shelf tools and the link to this app"
    />
  );
}

const IMAGE_LABEL: Record<ImageKind, string> = { banner: "Banner", splash: "Splash" };

/** Choose, preview and remove one project image; the choice is uploaded when the form is saved. */
function ImagePicker({ kind, control, setValue }: { kind: ImageKind; control: Control<ProjectFormValues>; setValue: UseFormSetValue<ProjectFormValues> }) {
  const choice = useWatch({ control, name: kind });
  const stored = useImageDataUrl(kind, choice.crop ? null : choice.url);
  const preview = choice.crop?.dataUrl ?? stored;
  const [busy, setBusy] = useState<"picking" | "cropping" | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const label = IMAGE_LABEL[kind];

  const choose = async () => {
    setFailure(null);
    setBusy("picking");
    try {
      const path = await pickImageFile(`Choose a ${kind} image`);
      if (path === null) return;
      setBusy("cropping");
      const crop = await cropImageFile(path, kind);
      if (crop) setValue(kind, { url: choice.url, crop }, { shouldDirty: true });
    } catch (error) {
      const message = errorMessage(error, `Failed to crop the ${kind}`);
      setFailure(message);
      reportError(`Failed to crop the ${kind}`, error, { toast: false });
    } finally {
      setBusy(null);
    }
  };

  const has = choice.crop !== null || choice.url !== null;
  return (
    <div className={kind === "banner" ? "min-w-0 flex-[3]" : "min-w-0 flex-[2]"} data-image-picker={kind}>
      <div
        className="relative w-full overflow-hidden rounded-md border border-white/10 bg-gradient-to-r from-zinc-800 to-zinc-700"
        style={{ aspectRatio: `${IMAGE_ASPECT[kind]}` }}
      >
        {preview ? (
          <img src={preview} alt={`${label} preview`} className="h-full w-full object-cover" />
        ) : (
          <span className="absolute inset-0 flex items-center justify-center text-xs text-zinc-400">
            {has ? "Loading…" : `No ${kind}`}
          </span>
        )}
        {choice.crop ? <span className="absolute right-1 top-1 rounded bg-black/60 px-1 text-[11px] text-zinc-200">Uploads on save</span> : null}
      </div>
      <div className="mt-1 flex flex-wrap items-center gap-1">
        <Button variant="ghost" data-testid={`choose-${kind}`} disabled={busy !== null} onClick={() => void choose()}>
          {busy === "cropping" ? `Cropping ${kind}…` : has ? `Change ${kind}…` : `Choose ${kind}…`}
        </Button>
        {has ? (
          <Button variant="ghost" aria-label={`Remove ${kind}`} disabled={busy !== null} onClick={() => setValue(kind, { url: null, crop: null }, { shouldDirty: true })}>
            Remove
          </Button>
        ) : null}
      </div>
      {failure ? <p className="mt-1 text-xs text-rose-300">{failure}</p> : null}
    </div>
  );
}
