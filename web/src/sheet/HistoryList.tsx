// The article's versions, newest first, each restorable as a new draft.
import { ChevronRight, History, RotateCcw } from "lucide-react";
import { useEffect, useState } from "react";
import { articleApi, errorText } from "../api";
import type { Version, VersionKind } from "../types";
import { Button, localDateTime } from "../ui";

export const versionKindLabels: Record<VersionKind, string> = {
  generated: "模型改编",
  manual: "手动修改",
  restored: "恢复版本",
};

export function HistoryList({ id, restore, locked }: { id: string; restore: (version: string) => void; locked: boolean }) {
  const [versions, setVersions] = useState<Version[] | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    articleApi.versions(id).then(
      (read) => live && setVersions(read),
      (failure) => live && setVersions({ error: errorText(failure) }),
    );
    return () => {
      live = false;
    };
  }, [id]);

  if (versions === null) return <p role="status">正在读取版本…</p>;
  if ("error" in versions) return <p role="alert">{versions.error}</p>;
  if (versions.length === 0) {
    return (
      <div className="empty-history">
        <History aria-hidden="true" />
        <p>暂无历史版本</p>
      </div>
    );
  }
  return (
    <div className="history">
      {versions.map((version, index) => (
        <details key={version.id} open={index === 0}>
          <summary>
            <ChevronRight className="chevron" aria-hidden="true" />
            <strong>{versionKindLabels[version.kind] ?? version.kind}</strong>
            <time dateTime={new Date(version.createdAt).toISOString()}>{localDateTime(version.createdAt)}</time>
          </summary>
          <div className="history-body">
            {version.feedback && <p className="hint">{`修改要求\u3000${version.feedback}`}</p>}
            <div className="preserve">{version.markdown || "空白稿"}</div>
            {version.questions.map((question, i) => (
              <p className="hint" key={i}>{`待核对\u3000${question}`}</p>
            ))}
            <div className="history-foot">
              <div className="model">{version.model ?? ""}</div>
              <Button variant="outline" size="sm" disabled={locked} onClick={() => restore(version.id)}>
                <RotateCcw aria-hidden="true" />
                恢复为新稿
              </Button>
            </div>
          </div>
        </details>
      ))}
    </div>
  );
}
