// The style library: writing preferences (by hand, from feedback, or extracted from chosen
// sample articles and adopted) and the sample articles they are learnt from.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ChangeEvent } from "react";
import { errorText, styleApi } from "../api";
import { ConsentDialog, MaterialSection } from "../consent/ConsentDialog";
import type { Candidate, Library, Preference, StylePreview } from "../types";
import { Button, Modal, Tabs, TabsContent, TabsList, TabsTrigger } from "../ui";
import { readSampleFile, sampleTitle, withoutExtension, type SampleDraft } from "./samples";
import { emptyPreference, PreferenceEditor, SampleForm } from "./StyleForms";
import { CandidateList, PreferenceList, SampleList, type Keyed } from "./StyleLists";

export const NO_CANDIDATES = "未找到证据充分的写作偏好，可以换几篇样文再试。";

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
          <TabsContent value="preferences">
            <PreferenceList
              library={library}
              busy={busy}
              onToggle={(p) => void savePreference({ ...p, active: !p.active })}
              onEdit={(p) => editPreference(p)}
              onDelete={(p) => askDeletion({ type: "rule", id: p.id, revision: p.revision })}
              onExtract={() => chooseTab("samples")}
              onAdd={() => editPreference({ ...emptyPreference })}
            />
          </TabsContent>
          <TabsContent value="samples">
            {candidates && candidates.length > 0 ? (
              <CandidateList
                library={library}
                candidates={candidates}
                busy={busy}
                onBack={() => setCandidates(null)}
                onEdit={(c) => editPreference({ ...emptyPreference, ...c }, c)}
                onAdopt={(c) => void savePreference({ ...emptyPreference, ...c }, c)}
              />
            ) : (
              <SampleList
                library={library}
                chosen={chosen}
                busy={busy}
                onPaste={addSample}
                onImport={importFile}
                onChoose={toggleChosen}
                onDelete={(id) => askDeletion({ type: "sample", id })}
                onExtract={() => void prepareExtraction()}
              />
            )}
          </TabsContent>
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
