// The style library: writing preferences (by hand, from feedback, or extracted from chosen
// sample articles and adopted) and the sample articles they are learnt from.
import { BookOpen, Check, ChevronLeft, FileUp, Pencil, Plus, Trash2 } from "lucide-react";
import { useCallback, useEffect, useId, useRef, useState } from "react";
import type { ChangeEvent } from "react";
import { errorText, styleApi } from "../api";
import { ConsentDialog, MaterialSection } from "../consent/ConsentDialog";
import type { Candidate, Evidence, Library, Preference, StylePreview } from "../types";
import { Button, Input, Modal, Spinner, Tabs, TabsContent, TabsList, TabsTrigger, Textarea } from "../ui";

export const emptyPreference: Preference = {
  id: "",
  active: true,
  revision: 0,
  scenario: "",
  rule: "",
  exception: "",
  evidence: [],
};

export const MAX_SAMPLE_BYTES = 4 * 1024 * 1024;
export const SAMPLE_TOO_LARGE = "文章大于 4 MB，请粘贴选段。";
export const NO_CANDIDATES = "未找到证据充分的写作偏好，可以换几篇样文再试。";
const TITLE_UNITS = 40;

// The first line of the body, cut to 40 UTF-16 units; never half of a surrogate pair, which
// the core's JSON reader would refuse.
export function defaultSampleTitle(body: string): string {
  const line = body.trim().split(/\r?\n/, 1)[0] ?? "";
  if (line.length <= TITLE_UNITS) return line;
  const last = line.charCodeAt(TITLE_UNITS - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? TITLE_UNITS - 1 : TITLE_UNITS;
  return line.slice(0, end);
}

export function sampleTitle(title: string, body: string): string {
  return title.trim() || defaultSampleTitle(body);
}

// The file's text as strict UTF-8; a file over 4 MiB is refused before it is read.
export async function readSampleFile(file: Blob): Promise<string> {
  if (file.size > MAX_SAMPLE_BYTES) throw SAMPLE_TOO_LARGE;
  const bytes = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
  return new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
}

const withoutExtension = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
};

interface SampleDraft {
  title: string;
  body: string;
  origin: string;
}

type Deletion = { type: "sample"; id: string } | { type: "rule"; id: string; revision: number };
type Tab = "preferences" | "samples";

// What the dialog shows: its two tabs, one of its two forms (a preference may come from an
// extracted candidate, which leaves the list when saved), or a confirmation over the tabs.
type Mode =
  | { kind: "tabs" }
  | { kind: "preference"; preference: Preference; from: Candidate | null }
  | { kind: "sample"; sample: SampleDraft }
  | { kind: "consent"; preview: StylePreview }
  | { kind: "deletion"; item: Deletion };

const TABS: Mode = { kind: "tabs" };

// Candidates have no id; a key given on arrival keeps an open evidence block with its row when
// one above it is adopted.
interface Keyed {
  key: number;
  candidate: Candidate;
}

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

const ExceptionHint = ({ exception }: { exception: string }) =>
  exception ? <div className="hint">{`例外\u3000${exception}`}</div> : null;

export interface StyleDialogProps {
  onClose: () => void;
  feedback?: string;
  // Called when an extraction is sent; the returned function when its answer is in.
  onModelRequest?: () => () => void;
}

export function StyleDialog({ onClose, feedback, onModelRequest }: StyleDialogProps) {
  const feedbackMode = feedback !== undefined;
  const [mode, setMode] = useState<Mode>(
    feedback !== undefined ? { kind: "preference", preference: { ...emptyPreference, rule: feedback }, from: null } : TABS,
  );
  const [tab, setTab] = useState<Tab>("preferences");
  const [library, setLibrary] = useState<Library>({ samples: [], preferences: [] });
  const [chosen, setChosen] = useState<string[]>([]);
  const [candidates, setCandidates] = useState<Keyed[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  // Set synchronously, so a second click before the re-render starts nothing.
  const running = useRef(false);
  // Only the newest read of the library may replace it.
  const reads = useRef(0);
  const keys = useRef(0);

  const readLibrary = useCallback(async () => {
    const n = ++reads.current;
    const answer = await styleApi.library();
    if (n === reads.current) setLibrary(answer);
  }, []);

  useEffect(() => {
    readLibrary().catch((e: unknown) => setError(errorText(e)));
  }, [readLibrary]);

  const act = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setError("");
    setStatus("");
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const savePreference = (preference: Preference, from: Candidate | null = null) =>
    act(async () => {
      await styleApi.save(preference);
      setMode(TABS);
      if (from) setCandidates((list) => list && list.filter((c) => c.candidate !== from));
      if (feedbackMode) {
        onClose();
        return;
      }
      setStatus("偏好已保存");
      await readLibrary();
    });

  const confirmDeletion = (item: Deletion) => {
    setMode(TABS);
    return act(async () => {
      if (item.type === "sample") {
        await styleApi.remove(item.id);
        setChosen((ids) => ids.filter((id) => id !== item.id));
        setCandidates(null);
      } else {
        await styleApi.forget(item.id, item.revision);
      }
      await readLibrary();
    });
  };

  const prepareExtraction = () =>
    act(async () => {
      setMode({ kind: "consent", preview: await styleApi.preview(chosen) });
    });

  const extract = (confirmed: StylePreview) => {
    setMode(TABS);
    return act(async () => {
      const answered = onModelRequest?.();
      try {
        const list = await styleApi.extract(confirmed);
        setCandidates(list.map((candidate) => ({ key: keys.current++, candidate })));
        if (list.length === 0) setStatus(NO_CANDIDATES);
      } finally {
        answered?.();
      }
    });
  };

  const cancelForm = () => {
    setMode(TABS);
    setError("");
    if (feedbackMode) onClose();
  };

  const saveSample = (sample: SampleDraft) =>
    act(async () => {
      const id = await styleApi.add(sampleTitle(sample.title, sample.body), sample.body, sample.origin);
      setMode(TABS);
      setChosen((ids) => (ids.includes(id) ? ids : [...ids, id]));
      await readLibrary();
    });

  const importFile = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Cleared at once, so choosing the same file again is a change too.
    event.target.value = "";
    if (!file) return;
    void act(async () => {
      const body = await readSampleFile(file);
      setMode({ kind: "sample", sample: { title: withoutExtension(file.name), body, origin: file.name } });
    });
  };

  const chooseTab = (value: string) => {
    setTab(value as Tab);
    setError("");
    setStatus("");
  };

  const toggleChosen = (id: string, on: boolean) =>
    setChosen((ids) => (on ? (ids.includes(id) ? ids : [...ids, id]) : ids.filter((x) => x !== id)));

  const editPreference = (preference: Preference, from: Candidate | null = null) =>
    setMode({ kind: "preference", preference, from });
  const addSample = () => setMode({ kind: "sample", sample: { title: "", body: "", origin: "" } });
  const askDeletion = (item: Deletion) => setMode({ kind: "deletion", item });

  const formOpen = mode.kind === "preference" || mode.kind === "sample";
  const title =
    mode.kind === "preference" ? (mode.preference.id ? "编辑偏好" : "添加偏好") : mode.kind === "sample" ? "添加参考文章" : "写作风格";
  const description =
    mode.kind === "preference"
      ? "只保存希望在今后文章中沿用的写法。"
      : mode.kind === "sample"
        ? "保留自己写的段落。添加后保存在本机，不会自动发送。"
        : "启用的偏好会用于改编。旧文只有在你选中并确认后才会发送。";

  const preferencesTab = (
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
              <input
                type="checkbox"
                aria-label={`启用${p.rule}`}
                checked={p.active}
                disabled={busy}
                onChange={() => void savePreference({ ...p, active: !p.active })}
              />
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
                <Button variant="ghost" size="icon-sm" aria-label={`编辑${p.rule}`} disabled={busy} onClick={() => editPreference(p)}>
                  <Pencil aria-hidden="true" />
                </Button>
                <Button
                  variant="ghost"
                  size="icon-sm"
                  aria-label={`删除${p.rule}`}
                  disabled={busy}
                  onClick={() => askDeletion({ type: "rule", id: p.id, revision: p.revision })}
                >
                  <Trash2 aria-hidden="true" />
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div className="form-actions">
        <Button variant="outline" disabled={busy} onClick={() => chooseTab("samples")}>
          从样文提取
        </Button>
        <Button disabled={busy} onClick={() => editPreference({ ...emptyPreference })}>
          <Plus aria-hidden="true" />
          添加偏好
        </Button>
      </div>
    </>
  );

  const candidatesView = candidates && (
    <>
      <div className="sample-tools">
        <Button variant="ghost" size="sm" disabled={busy} onClick={() => setCandidates(null)}>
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
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label={`编辑${c.rule}`}
                disabled={busy}
                onClick={() => editPreference({ ...emptyPreference, ...c }, c)}
              >
                <Pencil aria-hidden="true" />
              </Button>
              <Button variant="outline" size="sm" disabled={busy} onClick={() => void savePreference({ ...emptyPreference, ...c }, c)}>
                <Check aria-hidden="true" />
                采用
              </Button>
            </div>
          </li>
        ))}
      </ul>
    </>
  );

  const samplesTab =
    candidates && candidates.length > 0 ? (
      candidatesView
    ) : (
      <>
        <div className="sample-tools">
          <Button variant="outline" size="sm" disabled={busy} onClick={addSample}>
            <Plus aria-hidden="true" />
            粘贴文章
          </Button>
          <label className="file-input" data-disabled={busy || undefined}>
            <FileUp aria-hidden="true" />
            <span>导入 Markdown</span>
            <input type="file" aria-label="导入 Markdown" accept=".md,.markdown,.txt" disabled={busy} onChange={importFile} />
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
                onChange={(e) => toggleChosen(s.id, e.target.checked)}
              />
              <details>
                <summary>{s.title}</summary>
                <div className="preserve sample-body">{s.body}</div>
              </details>
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label={`删除${s.title}`}
                disabled={busy}
                onClick={() => askDeletion({ type: "sample", id: s.id })}
              >
                <Trash2 aria-hidden="true" />
              </Button>
            </li>
          ))}
        </ul>
        <div className="sample-foot">
          <div className="hint">{chosen.length > 0 ? `已选 ${chosen.length} 篇` : "可先选 3–5 篇同类文章"}</div>
          <Button
            disabled={busy || chosen.length === 0}
            onClick={() => void prepareExtraction()}
          >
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

  return (
    <Modal onClose={onClose} title={title} description={description} dismissible={!busy} className="style-dialog">
      {error && <p role="alert">{error}</p>}
      {!formOpen && status && (
        <p className="hint" role="status">
          {status}
        </p>
      )}
      {mode.kind === "preference" ? (
        <PreferenceEditor
          preference={mode.preference}
          library={library}
          busy={busy}
          onChange={(preference) => setMode((m) => (m.kind === "preference" ? { ...m, preference } : m))}
          onCancel={cancelForm}
          onSave={() => void savePreference(mode.preference, mode.from)}
        />
      ) : mode.kind === "sample" ? (
        <SampleForm
          sample={mode.sample}
          busy={busy}
          onChange={(sample) => setMode((m) => (m.kind === "sample" ? { ...m, sample } : m))}
          onCancel={cancelForm}
          onSave={() => void saveSample(mode.sample)}
        />
      ) : (
        <Tabs value={tab} onValueChange={chooseTab}>
          <TabsList>
            <TabsTrigger value="preferences" disabled={busy}>
              写作偏好
            </TabsTrigger>
            <TabsTrigger value="samples" disabled={busy}>
              参考文章
            </TabsTrigger>
          </TabsList>
          <TabsContent value="preferences">{preferencesTab}</TabsContent>
          <TabsContent value="samples">{samplesTab}</TabsContent>
        </Tabs>
      )}
      {mode.kind === "consent" && (
        <ConsentDialog
          preview={mode.preview}
          title="确认提取材料"
          onCancel={() => setMode(TABS)}
          onSend={() => void extract(mode.preview)}
          disabled={busy}
        >
          <p className="hint">只发送以下段落及段落编号、文体统计和本地样文 ID。</p>
          {library.samples
            .filter((s) => mode.preview.ids.includes(s.id))
            .map((s) => (
              <MaterialSection key={s.id} title={s.title} text={s.paragraphs.join("\n\n")} />
            ))}
        </ConsentDialog>
      )}
      {mode.kind === "deletion" && (
        <Modal
          onClose={() => setMode(TABS)}
          title={mode.item.type === "sample" ? "移除样文？" : "删除写作偏好？"}
          description={
            mode.item.type === "sample" ? "引用此文的偏好将停用，可核对后重新启用。原始文件不受影响。" : "已有文章不会受到影响。"
          }
        >
          <div className="form-actions">
            <Button variant="outline" onClick={() => setMode(TABS)}>
              取消
            </Button>
            <Button variant="destructive" onClick={() => void confirmDeletion(mode.item)}>
              删除
            </Button>
          </div>
        </Modal>
      )}
    </Modal>
  );
}
