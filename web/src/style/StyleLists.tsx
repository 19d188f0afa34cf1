// The style library's two tabs: the preferences, and the sample articles with the candidates
// extracted from them.
import { BookOpen, Check, ChevronLeft, FileUp, Pencil, Plus, Trash2 } from "lucide-react";
import type { ChangeEvent } from "react";
import type { Candidate, Library, Preference } from "../types";
import { Button, Spinner } from "../ui";
import { EvidenceList, ExceptionHint } from "./StyleForms";

export interface PreferenceListProps {
  library: Library;
  busy: boolean;
  onToggle: (preference: Preference) => void;
  onEdit: (preference: Preference) => void;
  onDelete: (preference: Preference) => void;
  onExtract: () => void;
  onAdd: () => void;
}

export function PreferenceList({ library, busy, onToggle, onEdit, onDelete, onExtract, onAdd }: PreferenceListProps) {
  return (
    <>
      {library.preferences.length === 0 ? (
        <div className="style-empty">
          <BookOpen aria-hidden="true" />
          <p>可以手写一条偏好，或从参考文章中提取。</p>
        </div>
      ) : (
        <ul className="style-list">
          {library.preferences.map((p) => (
            <li key={p.id} className="style-row" data-active={p.active}>
              <input type="checkbox" aria-label={`启用${p.rule}`} checked={p.active} disabled={busy} onChange={() => onToggle(p)} />
              <div className="style-body">
                <div className="hint">
                  {p.scenario || "通用"}
                  {p.active ? "" : " · 已停用"}
                </div>
                <div className="rule">{p.rule}</div>
                <ExceptionHint exception={p.exception} />
                <EvidenceList library={library} evidence={p.evidence} />
              </div>
              <div className="row-tools">
                <Button variant="ghost" size="icon-sm" aria-label={`编辑${p.rule}`} disabled={busy} onClick={() => onEdit(p)}>
                  <Pencil aria-hidden="true" />
                </Button>
                <Button variant="ghost" size="icon-sm" aria-label={`删除${p.rule}`} disabled={busy} onClick={() => onDelete(p)}>
                  <Trash2 aria-hidden="true" />
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div className="form-actions">
        <Button variant="outline" disabled={busy} onClick={onExtract}>
          从样文提取
        </Button>
        <Button disabled={busy} onClick={onAdd}>
          <Plus aria-hidden="true" />
          添加偏好
        </Button>
      </div>
    </>
  );
}

// Candidates have no id; a key given on arrival keeps an open evidence block with its row when
// one above it is adopted.
export interface Keyed {
  key: number;
  candidate: Candidate;
}

export interface CandidateListProps {
  library: Library;
  candidates: Keyed[];
  busy: boolean;
  onBack: () => void;
  onEdit: (candidate: Candidate) => void;
  onAdopt: (candidate: Candidate) => void;
}

export function CandidateList({ library, candidates, busy, onBack, onEdit, onAdopt }: CandidateListProps) {
  return (
    <>
      <div className="sample-tools">
        <Button variant="ghost" size="sm" disabled={busy} onClick={onBack}>
          <ChevronLeft aria-hidden="true" />
          返回样文
        </Button>
      </div>
      <ul className="style-list">
        {candidates.map(({ key, candidate: c }) => (
          <li key={key} className="style-row">
            <div className="style-body">
              <div className="hint">{c.repeated ? "多篇共性" : "仅一篇样文"}</div>
              <strong>{c.scenario}</strong>
              <div className="rule">{c.rule}</div>
              <ExceptionHint exception={c.exception} />
              <EvidenceList library={library} evidence={c.evidence} />
            </div>
            <div className="row-tools">
              <Button variant="ghost" size="icon-sm" aria-label={`编辑${c.rule}`} disabled={busy} onClick={() => onEdit(c)}>
                <Pencil aria-hidden="true" />
              </Button>
              <Button variant="outline" size="sm" disabled={busy} onClick={() => onAdopt(c)}>
                <Check aria-hidden="true" />
                采用
              </Button>
            </div>
          </li>
        ))}
      </ul>
    </>
  );
}

export interface SampleListProps {
  library: Library;
  chosen: string[];
  busy: boolean;
  onPaste: () => void;
  onImport: (event: ChangeEvent<HTMLInputElement>) => void;
  onChoose: (id: string, on: boolean) => void;
  onDelete: (id: string) => void;
  onExtract: () => void;
}

export function SampleList({ library, chosen, busy, onPaste, onImport, onChoose, onDelete, onExtract }: SampleListProps) {
  return (
    <>
      <div className="sample-tools">
        <Button variant="outline" size="sm" disabled={busy} onClick={onPaste}>
          <Plus aria-hidden="true" />
          粘贴文章
        </Button>
        <label className="file-input" data-disabled={busy || undefined}>
          <FileUp aria-hidden="true" />
          <span>导入 Markdown</span>
          <input type="file" aria-label="导入 Markdown" accept=".md,.markdown,.txt" disabled={busy} onChange={onImport} />
        </label>
      </div>
      <ul className="style-list">
        {library.samples.map((s) => (
          <li key={s.id} className="sample-line">
            <input
              type="checkbox"
              aria-label={`选择${s.title}`}
              checked={chosen.includes(s.id)}
              disabled={busy}
              onChange={(e) => onChoose(s.id, e.target.checked)}
            />
            <details>
              <summary>{s.title}</summary>
              <div className="preserve sample-body">{s.body}</div>
            </details>
            <Button variant="ghost" size="icon-sm" aria-label={`删除${s.title}`} disabled={busy} onClick={() => onDelete(s.id)}>
              <Trash2 aria-hidden="true" />
            </Button>
          </li>
        ))}
      </ul>
      <div className="sample-foot">
        <div className="hint">{chosen.length > 0 ? `已选 ${chosen.length} 篇` : "可先选 3–5 篇同类文章"}</div>
        <Button disabled={busy || chosen.length === 0} onClick={onExtract}>
          {busy ? (
            <>
              <Spinner />
              处理中
            </>
          ) : (
            "提取偏好"
          )}
        </Button>
      </div>
    </>
  );
}
