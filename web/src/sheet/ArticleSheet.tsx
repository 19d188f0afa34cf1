// The open article: its title, the source with the audio panel, the Markdown article, the
// history of versions, and the footer that starts a draft.
import { ArrowUpRight, BookmarkPlus, FileText, History, NotebookText } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { AudioPanel } from "../audio/AudioPanel";
import { StyleDialog } from "../style/StyleDialog";
import type { Article } from "../types";
import { Button, Input, Spinner, Tabs, TabsContent, TabsList, TabsTrigger, Textarea, units } from "../ui";
import type { Workspace } from "../workspace/actions";
import { useWorkspaceState } from "../workspace/store";
import { HistoryList } from "./HistoryList";

type Tab = "source" | "draft" | "history";

const FEEDBACK_MIN = 44;
const FEEDBACK_MAX = 122;

const sizesByContent = () => typeof CSS !== "undefined" && typeof CSS.supports === "function" && CSS.supports("field-sizing", "content");

// One row that grows with its content; engines without field-sizing get the height set here.
function FeedbackBox({ value, locked, onChange }: { value: string; locked: boolean; onChange: (text: string) => void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!box || sizesByContent()) return;
    box.style.height = "auto";
    const borders = box.offsetHeight - box.clientHeight;
    box.style.height = `${Math.min(FEEDBACK_MAX, Math.max(FEEDBACK_MIN, box.scrollHeight + Math.max(0, borders)))}px`;
  }, [value]);
  return (
    <Textarea
      ref={ref}
      className="feedback"
      aria-label="修改意见"
      placeholder="想怎么改这篇文章？"
      rows={1}
      readOnly={locked}
      value={value}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}

export function ArticleSheet({ article, workspace }: { article: Article; workspace: Workspace }) {
  const { locked, pending, mediaTask } = useWorkspaceState(workspace);
  const { edit } = workspace;
  const [tab, setTab] = useState<Tab>(() =>
    !article.pendingRecording && (article.markdown !== "" || article.draftId) ? "draft" : "source",
  );
  const [preferenceOpen, setPreferenceOpen] = useState(false);

  // A newly applied draft brings the article tab forward.
  const [shownDraft, setShownDraft] = useState(article.draftId);
  if (article.draftId !== shownDraft) {
    setShownDraft(article.draftId);
    if (article.draftId && !article.pendingRecording) setTab("draft");
  }

  const busy = mediaTask !== null;
  const hasDraft = article.markdown.trim() !== "";
  const withFeedback = tab === "draft" && hasDraft;
  const counted = (tab === "draft" ? article.markdown : article.source).trim();

  return (
    <article className="sheet">
      <h1 className="visually-hidden">{article.title.trim() || "未命名文章"}</h1>
      <Input
        className="title"
        aria-label="文章标题"
        placeholder="未命名文章"
        readOnly={locked}
        value={article.title}
        onChange={(event) => edit({ title: event.target.value })}
      />
      <Tabs className="sheet-tabs" value={tab} onValueChange={(value) => setTab(value as Tab)}>
        <TabsList aria-label="文章视图" data-variant="underline">
          <TabsTrigger value="source">
            <NotebookText aria-hidden="true" />
            原始素材
          </TabsTrigger>
          <TabsTrigger value="draft" disabled={busy}>
            <FileText aria-hidden="true" />
            文章
          </TabsTrigger>
          <TabsTrigger value="history" disabled={busy}>
            <History aria-hidden="true" />
            历史版本
          </TabsTrigger>
        </TabsList>
        {/* Always mounted, so a running recording or playback keeps its state. */}
        <TabsContent value="source" forceMount hidden={tab !== "source"}>
          <AudioPanel article={article} workspace={workspace} />
          <Textarea
            // An empty article starts with its source.
            autoFocus={article.source === ""}
            className="manuscript"
            aria-label="原始素材"
            placeholder="在这里粘贴或校对口述内容…"
            readOnly={locked}
            value={article.source}
            onChange={(event) => edit({ source: event.target.value })}
          />
        </TabsContent>
        <TabsContent value="draft">
          {article.questions.length > 0 && (
            <details className="questions">
              <summary>{`待核对 · ${article.questions.length}`}</summary>
              {article.questions.map((question, i) => (
                <p key={i}>{question}</p>
              ))}
            </details>
          )}
          <Textarea
            className="manuscript"
            aria-label="文章正文"
            placeholder="在这里编辑 Markdown 正文…"
            readOnly={locked}
            value={article.markdown}
            onChange={(event) => edit({ markdown: event.target.value })}
          />
        </TabsContent>
        <TabsContent value="history">
          {/* Read again when a generation starts and when it ends. */}
          <HistoryList key={String(pending)} id={article.id} restore={(version) => void workspace.restore(version)} locked={locked} />
        </TabsContent>
      </Tabs>
      {tab !== "history" && (
        <footer className="actions">
          {withFeedback ? (
            <FeedbackBox value={article.feedback} locked={locked} onChange={(feedback) => edit({ feedback })} />
          ) : (
            // A block: WebKitGTK leaves the text of a span that is a flex item out of the
            // accessibility tree, so a screen reader would not hear it.
            <div className="count">{`${units(counted)} 字`}</div>
          )}
          {withFeedback && article.feedback.trim() !== "" && (
            <Button
              variant="ghost"
              size="icon"
              aria-label="将这条意见保存为写作偏好"
              title="保存为写作偏好"
              onClick={() => setPreferenceOpen(true)}
            >
              <BookmarkPlus aria-hidden="true" />
            </Button>
          )}
          <Button
            className="generate"
            disabled={locked || pending || busy || article.source.trim() === ""}
            onClick={() => void workspace.prepareDraft()}
          >
            {pending ? (
              <>
                <Spinner />
                正在改编
              </>
            ) : (
              <>
                {hasDraft ? "重新改编" : "生成初稿"}
                <ArrowUpRight aria-hidden="true" />
              </>
            )}
          </Button>
        </footer>
      )}
      {preferenceOpen && <StyleDialog feedback={article.feedback} onClose={() => setPreferenceOpen(false)} />}
    </article>
  );
}
