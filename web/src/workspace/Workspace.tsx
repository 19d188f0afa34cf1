// The workspace: the article list, the desk with its toolbar and messages, the open article's
// sheet, and the dialogs.
import { Check, ChevronRight, Download, PanelLeft, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { articleApi } from "../api";
import { DraftConsentDialog } from "../consent/DraftConsentDialog";
import { ModelDialog } from "../model/ModelDialog";
import { SettingsDialog } from "../settings/SettingsDialog";
import { ArticleSheet } from "../sheet/ArticleSheet";
import { StyleDialog } from "../style/StyleDialog";
import type { DeletePreview, Settings } from "../types";
import { Button } from "../ui";
import type { SaveStatus } from "./actions";
import { useWorkspaceState, useWorkspaceStore } from "./store";
import { DeleteArticleDialog } from "./DeleteArticleDialog";
import { Sidebar, type Tool } from "./Sidebar";

export const NARROW_WIDTH = 800;

type Panel = Tool | "delete" | null;

export const SAVE_STATUS_TEXT: Record<SaveStatus, string> = {
  idle: "",
  saving: "正在保存…",
  saved: "已保存",
  unsaved: "未保存",
};

const isNarrow = () => window.innerWidth < NARROW_WIDTH;

// The list is shown in the wide layout and hidden in the narrow one, also when the width crosses.
function useListLayout() {
  const [layout, setLayout] = useState(() => ({ narrow: isNarrow(), shown: !isNarrow() }));
  useEffect(() => {
    const onResize = () =>
      setLayout((current) => (current.narrow === isNarrow() ? current : { narrow: isNarrow(), shown: !isNarrow() }));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  const setShown = useCallback((shown: boolean) => setLayout((current) => ({ ...current, shown })), []);
  return { ...layout, setShown };
}

export function WorkspaceView({
  settings,
  firstRun,
  onSettings,
}: {
  settings: Settings;
  firstRun: boolean;
  onSettings: (settings: Settings) => void;
}) {
  const workspace = useWorkspaceStore();
  const state = useWorkspaceState(workspace);
  const [panel, setPanel] = useState<Panel>(firstRun ? "model" : null);
  const [doomed, setDoomed] = useState<DeletePreview | null>(null);
  const list = useListLayout();
  const { article, locked, mediaTask } = state;
  const audioBusy = mediaTask !== null;

  const { narrow, setShown } = list;
  const closeDrawer = useCallback(() => {
    if (narrow) setShown(false);
  }, [narrow, setShown]);
  const choose = useCallback(
    (id: string) => {
      closeDrawer();
      workspace.clearNotice();
      void workspace.openArticle(id);
    },
    [closeDrawer, workspace],
  );
  const create = useCallback(() => {
    closeDrawer();
    workspace.clearNotice();
    void workspace.createArticle();
  }, [closeDrawer, workspace]);
  const openTool = (tool: Tool) => {
    closeDrawer();
    setPanel(tool);
  };
  const closePanel = () => {
    if (panel === "model") workspace.setModelWorking(false);
    setPanel(null);
  };
  const askDelete = () =>
    void workspace.queue(async (current) => {
      if (!current) return;
      setDoomed(await articleApi.prepareDelete(current));
      setPanel("delete");
    });

  return (
    <div className="workspace">
      <Sidebar
        state={state}
        narrow={list.narrow}
        shown={list.shown}
        onShownChange={list.setShown}
        onNew={create}
        onChoose={choose}
        onTool={openTool}
      />
      <main className="desk">
        <header className="toolbar">
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label="文章列表"
            title="文章列表"
            aria-expanded={list.shown}
            onClick={() => list.setShown(!list.shown)}
          >
            <PanelLeft aria-hidden="true" />
          </Button>
          <span className="save-status" role="status">
            {state.saveStatus === "saved" && <Check size={14} aria-hidden="true" />}
            {SAVE_STATUS_TEXT[state.saveStatus]}
          </span>
          {article && (
            <>
              <Button
                variant="outline"
                size="sm"
                disabled={locked || article.markdown.trim() === ""}
                onClick={() => void workspace.exportMarkdown()}
              >
                <Download aria-hidden="true" />
                导出
              </Button>
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label="删除文章"
                title="删除文章"
                disabled={locked || audioBusy}
                onClick={askDelete}
              >
                <Trash2 aria-hidden="true" />
              </Button>
            </>
          )}
        </header>

        {state.cleanupError && (
          <div className="notice">
            <p role="alert">{state.cleanupError}</p>
            <Button variant="outline" size="sm" onClick={() => void workspace.cleanup()}>
              重试清理
            </Button>
          </div>
        )}
        {state.saveError && (
          <div className="notice">
            <p role="alert">{state.saveError}</p>
            <Button variant="outline" size="sm" disabled={audioBusy} onClick={() => void workspace.saveCopy()}>
              另存文字副本
            </Button>
            <Button variant="outline" size="sm" onClick={() => void workspace.retrySave()}>
              重试
            </Button>
          </div>
        )}
        {state.error && (
          <div className="notice">
            <p role="alert">{state.error}</p>
            <Button variant="ghost" size="icon-xs" aria-label="关闭提示" onClick={workspace.clearError}>
              <X aria-hidden="true" />
            </Button>
          </div>
        )}
        {state.notice && (
          <div className="notice">
            <p role="status">{state.notice}</p>
            <Button variant="ghost" size="icon-xs" aria-label="关闭通知" onClick={workspace.clearNotice}>
              <X aria-hidden="true" />
            </Button>
          </div>
        )}

        {state.preview && (
          <DraftConsentDialog
            initial={state.preview}
            onSend={(confirmed) => void workspace.generate(confirmed)}
            onCancel={workspace.closePreview}
          />
        )}
        {article ? (
          <ArticleSheet key={article.id} article={article} workspace={workspace} />
        ) : (
          !locked && (
            <div className="center">
              <div className="mini-print" aria-hidden="true" />
              <h1>写下第一篇文章</h1>
              <Button variant="outline" size="lg" onClick={create}>
                开始写作
                <ChevronRight aria-hidden="true" />
              </Button>
            </div>
          )
        )}
      </main>

      {panel === "model" && <ModelDialog onClose={closePanel} onWorkingChange={workspace.setModelWorking} />}
      {panel === "style" && <StyleDialog onClose={closePanel} onModelRequest={workspace.awaitModel} />}
      {panel === "settings" && (
        <SettingsDialog
          settings={settings}
          onSaved={(saved) => {
            onSettings(saved);
            setPanel(null);
          }}
          onClose={closePanel}
        />
      )}
      {panel === "delete" && doomed && (
        <DeleteArticleDialog
          title={article?.id === doomed.id ? article.title : ""}
          preview={doomed}
          onClose={closePanel}
          onDelete={(preview) => void workspace.remove(preview)}
        />
      )}
    </div>
  );
}
