import { FileHeadphone } from "lucide-react";
import type { Source } from "../types";
import { Button, Modal, isoTime, localDateTime } from "../ui";
import { formatClock } from "./clock";

export interface SourceVersionsDialogProps {
  // Newest first, as the core lists them.
  sources: Source[];
  locked: boolean;
  onUse: (source: Source) => void;
  onClose: () => void;
}

export function SourceVersionsDialog({ sources, locked, onUse, onClose }: SourceVersionsDialogProps) {
  return (
    <Modal title="素材版本" description="选择后将保留当前素材的副本，文章正文不变。" onClose={onClose} className="source-versions">
      <div className="history">
        {sources.map((source, i) => (
          <details key={source.id} open={i === 0}>
            <summary>
              <FileHeadphone aria-hidden="true" />
              <strong>{source.model !== null ? "本地转录" : "文字素材"}</strong>
              <time dateTime={isoTime(source.createdAt)}>{localDateTime(source.createdAt)}</time>
            </summary>
            <div className="history-body">
              {source.model !== null && source.segments.length > 0 ? (
                <div className="segments">
                  {source.segments.map((segment, j) => (
                    <p key={j}>{`${formatClock(segment.startMs)}\u3000${segment.text}`}</p>
                  ))}
                </div>
              ) : (
                <div className="preserve">{source.body}</div>
              )}
              <div className="history-foot">
                <span />
                <Button variant="outline" size="sm" disabled={locked} onClick={() => onUse(source)}>
                  使用此版本
                </Button>
              </div>
            </div>
          </details>
        ))}
      </div>
    </Modal>
  );
}
