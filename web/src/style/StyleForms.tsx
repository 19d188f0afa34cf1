// The style library's pieces: a preference's cited paragraphs, and the preference and sample
// forms.
import { useId } from "react";
import type { ChangeEvent } from "react";
import type { Evidence, Library, Preference } from "../types";
import { Button, Input, Textarea } from "../ui";
import type { SampleDraft } from "./samples";

export const emptyPreference: Preference = {
  id: "",
  active: true,
  revision: 0,
  scenario: "",
  rule: "",
  exception: "",
  evidence: [],
};

export function EvidenceList({ library, evidence }: { library: Library; evidence: Evidence[] }) {
  if (evidence.length === 0) return null;
  return (
    <details className="citations">
      <summary>查看依据 · {evidence.length} 段</summary>
      {evidence.map((ref, i) => {
        const sample = library.samples.find((s) => s.id === ref.sampleId);
        const text = sample?.paragraphs[ref.paragraph - 1];
        if (!sample || text === undefined) return null;
        return (
          <blockquote key={`${ref.sampleId}:${ref.paragraph}:${i}`}>
            <strong>
              {sample.title} · 第 {ref.paragraph} 段
            </strong>
            <div className="preserve">{text}</div>
          </blockquote>
        );
      })}
    </details>
  );
}

export interface PreferenceEditorProps {
  preference: Preference;
  library: Library;
  busy: boolean;
  onChange: (preference: Preference) => void;
  onCancel: () => void;
  onSave: () => void;
}

export function PreferenceEditor({ preference, library, busy, onChange, onCancel, onSave }: PreferenceEditorProps) {
  const id = useId();
  const set = (key: "scenario" | "rule" | "exception") => (event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    onChange({ ...preference, [key]: event.target.value });
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        if (!busy && preference.rule.trim()) onSave();
      }}
    >
      <fieldset className="fields" disabled={busy}>
        <div>
          <label htmlFor={`${id}-scenario`}>适用场景</label>
          <Input id={`${id}-scenario`} value={preference.scenario} onChange={set("scenario")} placeholder="例如，介绍技术方案时" />
        </div>
        <div>
          <label htmlFor={`${id}-rule`}>具体写法</label>
          <Textarea
            id={`${id}-rule`}
            rows={3}
            value={preference.rule}
            onChange={set("rule")}
            placeholder="先举一个能说明问题的小例子。"
          />
        </div>
        <div>
          <label htmlFor={`${id}-exception`}>例外情况</label>
          <Input id={`${id}-exception`} value={preference.exception} onChange={set("exception")} placeholder="选填" />
        </div>
        <EvidenceList library={library} evidence={preference.evidence} />
      </fieldset>
      <div className="form-actions">
        <Button variant="outline" onClick={onCancel} disabled={busy}>
          取消
        </Button>
        <Button type="submit" disabled={busy || !preference.rule.trim()}>
          保存偏好
        </Button>
      </div>
    </form>
  );
}

export interface SampleFormProps {
  sample: SampleDraft;
  busy: boolean;
  onChange: (sample: SampleDraft) => void;
  onCancel: () => void;
  onSave: () => void;
}

export function SampleForm({ sample, busy, onChange, onCancel, onSave }: SampleFormProps) {
  const id = useId();
  return (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        if (!busy && sample.body.trim()) onSave();
      }}
    >
      <fieldset className="fields" disabled={busy}>
        <div>
          <label htmlFor={`${id}-title`}>标题</label>
          <Input id={`${id}-title`} value={sample.title} onChange={(e) => onChange({ ...sample, title: e.target.value })} />
        </div>
        <div>
          <label htmlFor={`${id}-body`}>样文正文</label>
          <Textarea
            id={`${id}-body`}
            rows={9}
            autoFocus
            value={sample.body}
            onChange={(e) => onChange({ ...sample, body: e.target.value })}
            placeholder="在这里粘贴文章或 Markdown…"
          />
        </div>
      </fieldset>
      <div className="form-actions">
        <Button variant="outline" onClick={onCancel} disabled={busy}>
          取消
        </Button>
        <Button type="submit" disabled={busy || !sample.body.trim()}>
          保存样文
        </Button>
      </div>
    </form>
  );
}

export const ExceptionHint = ({ exception }: { exception: string }) =>
  exception ? <div className="hint">{`例外\u3000${exception}`}</div> : null;
