import { useForm, useFieldArray } from "react-hook-form";
import { commands, type CreateProjectRequest, type EnvVarMethod, type HoudiniInstallation, type Project } from "../bindings";
import { errorMessage } from "../lib/errors";
import { Button, Dialog } from "../components/ui";

export interface ProjectFormValues {
  name: string;
  description: string;
  houdiniVersion: string;
  packages: { spec: string }[];
  envVars: { name: string; value: string; method: EnvVarMethod }[];
}

export function formValuesOf(project: Project | null): ProjectFormValues {
  if (!project) return { name: "", description: "", houdiniVersion: "", packages: [], envVars: [] };
  return {
    name: project.name,
    description: project.description ?? "",
    houdiniVersion: project.houdiniVersion,
    packages: project.packageIds.map((spec) => ({ spec })),
    envVars: Object.entries(project.envVars).map(([name, value]) => ({ name, value, method: project.envVarMethods?.[name] ?? "set" })),
  };
}

/** The create request a filled-in form stands for; blank rows are left out. */
export function requestOf(values: ProjectFormValues, organizationSlug: string | null): CreateProjectRequest {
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
    bannerUrl: null,
    splashUrl: null,
    organizationSlug,
    includeDefaultPackage: null,
  };
}

const INPUT = "h-8 w-full rounded-md border border-white/10 bg-black/30 px-2 text-xs text-zinc-100 focus-visible:outline-2 focus-visible:outline-indigo-400";
const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

export function ProjectForm({
  open,
  project,
  installations,
  organizationSlug,
  onClose,
  onSaved,
}: {
  open: boolean;
  project: Project | null;
  installations: readonly HoudiniInstallation[];
  organizationSlug: string | null;
  onClose: () => void;
  onSaved: (project: Project) => void;
}) {
  const form = useForm<ProjectFormValues>({ values: formValuesOf(project) });
  const { register, handleSubmit, formState, control, setError } = form;
  const packages = useFieldArray({ control, name: "packages" });
  const envVars = useFieldArray({ control, name: "envVars" });
  const versions = [...new Set(installations.filter((i) => i.isValid).map((i) => i.version))];

  const submit = handleSubmit(async (values) => {
    try {
      const request = requestOf(values, organizationSlug);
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
              disabledEnvVars: null,
              includeDefaultPackage: null,
            },
          })
        : await commands.createProject({ request });
      onSaved(saved);
    } catch (error) {
      setError("root", { message: errorMessage(error, "Could not save the project") });
    }
  });

  return (
    <Dialog open={open} onOpenChange={(o) => (o ? undefined : onClose())} title={project ? `Edit ${project.name}` : "New project"} wide>
      <form onSubmit={(e) => void submit(e)} className="space-y-3 p-4" noValidate>
        <div>
          <label htmlFor="project-name" className="mb-1 block text-xs text-zinc-300">
            Name
          </label>
          <input id="project-name" className={INPUT} autoFocus {...register("name", { validate: (v) => v.trim() !== "" || "Give the project a name" })} />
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
            {versions.map((v) => (
              <option key={v} value={v}>
                {`${v} · installed`}
              </option>
            ))}
          </datalist>
          {formState.errors.houdiniVersion ? <p className="mt-1 text-xs text-rose-300">{formState.errors.houdiniVersion.message}</p> : null}
        </div>
        <fieldset>
          <legend className="mb-1 text-xs text-zinc-300">Packages</legend>
          <ul className="space-y-1">
            {packages.fields.map((field, i) => (
              <li key={field.id} className="flex gap-1">
                <input aria-label={`Package ${i + 1}`} placeholder="creator/package@^1.0" className={`${INPUT} font-mono`} {...register(`packages.${i}.spec`)} />
                <Button variant="ghost" aria-label={`Remove package ${i + 1}`} onClick={() => packages.remove(i)}>
                  ×
                </Button>
              </li>
            ))}
          </ul>
          <Button variant="ghost" className="mt-1" onClick={() => packages.append({ spec: "" })}>
            + Add package
          </Button>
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
        </fieldset>
        {formState.errors.root ? (
          <p role="alert" className="text-xs text-rose-300">
            {formState.errors.root.message}
          </p>
        ) : null}
        <div className="flex justify-end gap-2 pt-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={!formState.isDirty || formState.isSubmitting}>
            {project ? "Save" : "Create project"}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
