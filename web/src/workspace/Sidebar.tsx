// The article list: an aside in a wide window, a modal drawer from the left in a narrow one.
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { AudioLines, Feather, PenLine, SlidersHorizontal, X } from "lucide-react";
import { Brand } from "../Brand";
import { memo, useEffect, useMemo, useState } from "react";
import type { CSSProperties } from "react";
import { Button, isoTime } from "../ui";
import type { WorkspaceState } from "./actions";

export type Tool = "style" | "model" | "settings";

interface SidebarProps {
  state: WorkspaceState;
  onNew: () => void;
  onChoose: (id: string) => void;
  onTool: (tool: Tool) => void;
}

// Formatted once: the list may hold thousands of entries.
const dateFormat = new Intl.DateTimeFormat("zh-CN");
const RECOVERY = "有录音待恢复";

interface ListProps {
  list: WorkspaceState["list"];
  openId: string | undefined;
  openPending: string | null;
  busy: boolean;
  audio: boolean;
  onChoose: (id: string) => void;
}

// Entries per block. A block is the unit the engine skips while it is out of view: containment
// on every entry costs more than it saves, and on none a long list is laid out whole.
export const BLOCK = 100;

// How many blocks to show. A list that appears shows its first block (a screenful and more) at
// once, then four times as many blocks each task until it is whole, the author's input handled
// between them; growing so keeps 100,000 articles to six commits. Once whole it stays whole. A
// transition instead was restarted by every keystroke's render and slowed typing beside a long list.
function useShownBlocks(count: number) {
  const total = Math.ceil(count / BLOCK);
  const [empty, setEmpty] = useState(count === 0);
  const [shown, setShown] = useState(1);
  if (empty !== (count === 0)) {
    setEmpty(count === 0);
    setShown(1);
  }
  useEffect(() => {
    if (shown >= total) return;
    const timer = setTimeout(() => setShown((n) => (n * 4 >= total ? Infinity : n * 4)));
    return () => clearTimeout(timer);
  }, [shown, total]);
  return shown;
}

// Memoised, so typing in the open article does not render every entry again. The entries sit in
// a fieldset: locking the page flips one attribute, not one per entry. Each entry names itself:
// the text of an entry in a block out of view is not laid out, and the accessibility tree would
// read it as empty.
const ArticleList = memo(function ArticleList({ list, openId, openPending, busy, audio, onChoose }: ListProps) {
  const shown = useShownBlocks(list.length);
  const blocks = useMemo(() => {
    const entries = list.map((entry) => {
      const isOpen = entry.id === openId;
      // The open article's own mark is the newest; while its audio task runs the panel shows it.
      const pending = isOpen ? openPending : entry.pendingRecording;
      const recovery = Boolean(pending) && !(isOpen && audio);
      const title = entry.title.trim() || "未命名文章";
      const date = dateFormat.format(entry.updatedAt);
      return (
        <button
          type="button"
          key={entry.id}
          className="entry"
          aria-label={recovery ? `${title} ${RECOVERY} ${date}` : `${title} ${date}`}
          aria-current={isOpen ? "true" : undefined}
          onClick={() => onChoose(entry.id)}
        >
          <span className="entry-title">{title}</span>
          {recovery && <span className="recovery-label">{RECOVERY}</span>}
          <time dateTime={isoTime(entry.updatedAt)}>{date}</time>
        </button>
      );
    });
    const out = [];
    for (let i = 0; i < entries.length; i += BLOCK) {
      const block = entries.slice(i, i + BLOCK);
      out.push(
        <div className="entry-block" key={i} style={{ "--entries": block.length } as CSSProperties}>
          {block}
        </div>,
      );
    }
    return out;
  }, [list, openId, openPending, audio, onChoose]);
  return (
    <nav className="article-list" aria-label="我的文章">
      {list.length > 0 && (
        <>
          <h2>我的文章</h2>
          <fieldset className="entries" disabled={busy}>
            {shown >= blocks.length ? blocks : blocks.slice(0, shown)}
          </fieldset>
        </>
      )}
    </nav>
  );
});

function SidebarBody({ state, onNew, onChoose, onTool }: SidebarProps) {
  const audio = state.mediaTask !== null;
  const busy = state.locked || audio;
  return (
    <>
      <Brand />
      <Button variant="default" className="new-article" disabled={busy} onClick={onNew}>
        <PenLine aria-hidden="true" />
        新建文章
      </Button>
      <ArticleList
        list={state.list}
        openId={state.article?.id}
        openPending={state.article?.pendingRecording ?? null}
        busy={busy}
        audio={audio}
        onChoose={onChoose}
      />
      <div className="side-tools">
        <Button variant="ghost" onClick={() => onTool("style")}>
          <Feather aria-hidden="true" />
          写作风格
        </Button>
        <Button variant="ghost" disabled={audio} onClick={() => onTool("model")}>
          <AudioLines aria-hidden="true" />
          语音模型
        </Button>
        <Button variant="ghost" onClick={() => onTool("settings")}>
          <SlidersHorizontal aria-hidden="true" />
          设置
        </Button>
      </div>
    </>
  );
}

export function Sidebar(props: SidebarProps & { narrow: boolean; shown: boolean; onShownChange: (shown: boolean) => void }) {
  const { narrow, shown, onShownChange, ...body } = props;
  if (!narrow) {
    return shown ? (
      <aside className="sidebar">
        <SidebarBody {...body} />
      </aside>
    ) : null;
  }
  return (
    <DialogPrimitive.Root open={shown} onOpenChange={onShownChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay data-slot="dialog-overlay" className="dialog-overlay" />
        <DialogPrimitive.Content data-slot="drawer-content" className="sidebar drawer" aria-describedby={undefined}>
          <DialogPrimitive.Title className="visually-hidden">文章列表</DialogPrimitive.Title>
          <SidebarBody {...body} />
          <DialogPrimitive.Close asChild>
            <Button variant="ghost" size="icon-sm" className="drawer-close" aria-label="关闭">
              <X aria-hidden="true" />
            </Button>
          </DialogPrimitive.Close>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
