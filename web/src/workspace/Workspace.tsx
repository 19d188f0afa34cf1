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
import { useWorkspaceController } from "./controller";
import { DeleteArticleDialog } from "./DeleteArticleDialog";
import { Sidebar, type Tool } from "./Sidebar";

export const NARROW_WIDTH = 800;

type Panel = Tool | "delete" | null;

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
  const actions = useWorkspaceController();
  const [panel, setPanel] = useState<Panel>(firstRun ? "model" : null);
  const [doomed, setDoomed] = useState<DeletePreview | null>(null);
  const list = useListLayout();
  const { article, locked, mediaTask } = actions;

  const { narrow, setShown } = list;
  const { select, setNotice } = actions;
  const closeDrawer = useCallback(() => {
    if (narrow) setShown(false);
  }, [narrow, setShown]);
  const choose = useCallback(
    (id?: string) => {
      closeDrawer();
      setNotice("");
      void select(id);
    },
    [closeDrawer, select, setNotice],
  );
  const openTool = (tool: Tool) => {
    closeDrawer();
    setPanel(tool);
  };
  const closePanel = () => {
    if (panel === "model") actions.setModelWorking(false);
    setPanel(null);
  };
  const askDelete = () =>
    void actions.run(async (current) => {
      if (!current) return;
      setDoomed(await articleApi.prepareDelete(current));
      setPanel("delete");
    });

  return (
    <div className="workspace">
      <Sidebar
        actions={actions}
        narrow={list.narrow}
        shown={list.shown}
        onShownChange={list.setShown}
        onNew={() => choose()}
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
            {actions.status === "已保存" && <Check size={14} aria-hidden="true" />}
            {actions.status}
          </span>
          {article && (
            <>
              <Button
                variant="outline"
                size="sm"
                disabled={locked || article.markdown.trim() === ""}
                onClick={() => void actions.exportText()}
              >
                <Download aria-hidden="true" />
                导出
              </Button>
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label="删除文章"
                title="删除文章"
                disabled={locked || mediaTask !== ""}
                onClick={askDelete}
              >
                <Trash2 aria-hidden="true" />
              </Button>
            </>
          )}
        </header>

        {actions.cleanupError && (
          <div className="notice">
            <p role="alert">{actions.cleanupError}</p>
            <Button variant="outline" size="sm" onClick={() => void actions.cleanup()}>
              重试清理
            </Button>
          </div>
        )}
        {actions.saveError && (
          <div className="notice">
            <p role="alert">{actions.saveError}</p>
            <Button variant="outline" size="sm" disabled={mediaTask !== ""} onClick={() => void actions.saveCopy()}>
              另存文字副本
            </Button>
            <Button variant="outline" size="sm" onClick={() => void actions.run(() => undefined)}>
              重试
            </Button>
          </div>
        )}
        {actions.error && (
          <div className="notice">
            <p role="alert">{actions.error}</p>
            <Button variant="ghost" size="icon-xs" aria-label="关闭提示" onClick={() => actions.setError("")}>
              <X aria-hidden="true" />
            </Button>
          </div>
        )}
        {actions.notice && (
          <div className="notice">
            <p role="status">{actions.notice}</p>
            <Button variant="ghost" size="icon-xs" aria-label="关闭通知" onClick={() => actions.setNotice("")}>
              <X aria-hidden="true" />
            </Button>
          </div>
        )}

        {actions.preview && (
          <DraftConsentDialog
            initial={actions.preview}
            onSend={(confirmed) => void actions.generate(confirmed)}
            onCancel={() => actions.setPreview(null)}
          />
        )}
        {article ? (
          <ArticleSheet key={article.id} article={article} actions={actions} />
        ) : (
          !locked && (
            <div className="center">
              <div className="mini-print" aria-hidden="true" />
              <h1>写下第一篇文章</h1>
              <Button variant="outline" size="lg" onClick={() => choose()}>
                开始写作
                <ChevronRight aria-hidden="true" />
              </Button>
            </div>
          )
        )}
      </main>

      {panel === "model" && <ModelDialog onClose={closePanel} onWorkingChange={actions.setModelWorking} />}
      {panel === "style" && <StyleDialog onClose={closePanel} onModelRequest={actions.awaitModel} />}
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
          onDelete={(preview) => void actions.remove(preview)}
        />
      )}
    </div>
  );
}
