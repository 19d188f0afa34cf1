// The draft variant of the consent dialog: the exact materials of the prepared request, with
// preferences left out and up to two example paragraphs attached, each change prepared anew.
import { ChevronRight } from "lucide-react";
import { useState } from "react";
import type { SyntheticEvent } from "react";
import { articleApi, errorText, styleApi } from "../api";
import type { Evidence, Preference, Preview, Sample } from "../types";
import { ConsentDialog, MaterialSection } from "./ConsentDialog";

export const PREFERENCES_CHANGED = "写作偏好已在其他窗口更改。";
const AFTER_ERROR = " 请取消后重新检查。";
const MAX_EXAMPLES = 2;

interface Materials {
  source?: string;
  markdown?: string;
  feedback?: string;
  authorCorrections?: string[];
  preferences?: { exception: string; rule: string; scenario: string }[];
  examples?: string[];
}

// The members present in the text; the text itself is what is shown and sent.
export function parseMaterials(text: string): Materials {
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Materials) : {};
  } catch {
    return {};
  }
}

// Throws the message when the preferences in the prepared materials are no longer the active
// ones of the stylebook (less those left out), compared in order.
export function checkPreferencesUnchanged(preview: Preview, preferences: Preference[]): void {
  const expected = preferences.filter((p) => p.active && !preview.omitted.includes(p.id));
  const sent = parseMaterials(preview.materials).preferences ?? [];
  const same =
    expected.length === sent.length &&
    expected.every(
      (p, i) => p.rule === sent[i].rule && p.scenario === sent[i].scenario && p.exception === sent[i].exception,
    );
  if (!same) throw PREFERENCES_CHANGED;
}

const preferenceLabel = (p: Preference) => [p.scenario, p.rule, p.exception].filter((t) => t !== "").join(" · ");

export interface DraftConsentDialogProps {
  initial: Preview;
  onSend: (preview: Preview) => void;
  onCancel: () => void;
}

export function DraftConsentDialog({ initial, onSend, onCancel }: DraftConsentDialogProps) {
  const [preview, setPreview] = useState(initial);
  const [preferences, setPreferences] = useState<Preference[]>([]);
  const [samples, setSamples] = useState<Sample[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const disabled = busy || error !== "";
  const materials = parseMaterials(preview.materials);

  const readStylebook = async () => {
    if (samples !== null || disabled) return;
    setBusy(true);
    try {
      const library = await styleApi.library();
      const active = library.preferences.filter((p) => p.active);
      checkPreferencesUnchanged(preview, active);
      setSamples(library.samples);
      setPreferences(active);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const prepare = async (examples: Evidence[], omitted: string[]) => {
    setBusy(true);
    try {
      const next = await articleApi.preview(preview, examples, omitted);
      checkPreferencesUnchanged(next, preferences);
      setPreview(next);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const togglePreference = (id: string, checked: boolean) =>
    prepare(preview.examples, checked ? preview.omitted.filter((o) => o !== id) : [...preview.omitted, id]);

  const isChosen = (sampleId: string, paragraph: number) =>
    preview.examples.some((e) => e.sampleId === sampleId && e.paragraph === paragraph);

  const toggleExample = (sampleId: string, paragraph: number, checked: boolean) =>
    prepare(
      checked
        ? [...preview.examples, { sampleId, paragraph }]
        : preview.examples.filter((e) => !(e.sampleId === sampleId && e.paragraph === paragraph)),
      preview.omitted,
    );

  const onOpen = (event: SyntheticEvent<HTMLDetailsElement>) => {
    if (event.currentTarget.open) void readStylebook();
  };

  const full = preview.examples.length >= MAX_EXAMPLES;

  return (
    <ConsentDialog
      preview={preview}
      title="确认改编材料"
      onCancel={onCancel}
      onSend={() => onSend(preview)}
      disabled={disabled}
    >
      {error !== "" && <p role="alert">{error + AFTER_ERROR}</p>}
      <MaterialSection title="原始素材" text={materials.source ?? ""} />
      {materials.markdown !== undefined && materials.markdown !== "" && (
        <MaterialSection title="当前文章" text={materials.markdown} />
      )}
      {materials.feedback !== undefined && materials.feedback !== "" && (
        <MaterialSection title="本轮反馈" text={materials.feedback} />
      )}
      {materials.authorCorrections !== undefined && (
        <MaterialSection title="手改段落与过往反馈" text={materials.authorCorrections.join("\n\n")} />
      )}
      {(materials.preferences !== undefined || preview.omitted.length > 0) && (
        <details className="material choices" onToggle={onOpen}>
          <summary>
            <ChevronRight className="chevron" aria-hidden="true" />
            <span className="material-title">写作偏好</span>
            <span className="length">{`本次使用 ${materials.preferences?.length ?? 0} 条`}</span>
          </summary>
          <div className="section-choices">
            {preferences.map((p) => (
              <label className="sample-line" key={p.id}>
                <input
                  type="checkbox"
                  checked={!preview.omitted.includes(p.id)}
                  disabled={disabled}
                  onChange={(event) => void togglePreference(p.id, event.currentTarget.checked)}
                />
                <span>{preferenceLabel(p)}</span>
              </label>
            ))}
          </div>
        </details>
      )}
      <details className="material choices" onToggle={onOpen}>
        <summary>
          <ChevronRight className="chevron" aria-hidden="true" />
          <span className="material-title">附上参考段落</span>
          <span className="length">可选 · 最多 2 段</span>
        </summary>
        <div className="section-choices">
          {samples !== null && samples.length === 0 && <p className="hint">可在「写作风格」中添加样文。</p>}
          {samples?.map((sample) => (
            <details className="sample" key={sample.id}>
              <summary>
                <ChevronRight className="chevron" aria-hidden="true" />
                <span className="material-title">{sample.title}</span>
              </summary>
              {sample.paragraphs.map((text, i) => {
                const chosen = isChosen(sample.id, i + 1);
                return (
                  <label className="sample-line" key={i}>
                    <input
                      type="checkbox"
                      checked={chosen}
                      disabled={disabled || (!chosen && full)}
                      onChange={(event) => void toggleExample(sample.id, i + 1, event.currentTarget.checked)}
                    />
                    <span>{text}</span>
                  </label>
                );
              })}
            </details>
          ))}
        </div>
      </details>
      {materials.examples !== undefined && <MaterialSection title="参考片段" text={materials.examples.join("\n\n")} />}
    </ConsentDialog>
  );
}
