import { useWatch, type Control, type UseFormSetValue } from "react-hook-form";
import type { HoudiniEdition } from "../../bindings";
import { SELECT } from "../../components/forms";
import type { ProjectFormValues } from "../ProjectForm";
import { EDITIONS, EDITION_LABELS } from "./editions";

/** The project form's edition choice; stored with set_project_houdini_edition when the form is saved. */
export function EditionField({ control, setValue }: { control: Control<ProjectFormValues>; setValue: UseFormSetValue<ProjectFormValues> }) {
  const edition = useWatch({ control, name: "edition" });
  return (
    <div>
      <label htmlFor="project-edition" className="mb-1 block text-xs text-zinc-300">
        Houdini edition
      </label>
      <select
        id="project-edition"
        value={edition}
        onChange={(e) => setValue("edition", e.target.value as HoudiniEdition, { shouldDirty: true })}
        className={`${SELECT} w-full`}
      >
        {EDITIONS.map((e) => (
          <option key={e} value={e}>
            {EDITION_LABELS[e]}
          </option>
        ))}
      </select>
    </div>
  );
}
