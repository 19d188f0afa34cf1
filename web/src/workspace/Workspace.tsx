// Placeholder workspace: the article list and a button for a new article.
import { useEffect, useState } from "react";
import { articleApi, errorText, shell } from "../api";
import type { ArticleSummary, Settings } from "../types";

export function WorkspaceView(_: { settings: Settings; firstRun: boolean; onSettings: (settings: Settings) => void }) {
  const [articles, setArticles] = useState<ArticleSummary[]>([]);
  const [error, setError] = useState("");
  useEffect(() => {
    const current = shell();
    const unlisten = current?.window.onCloseRequested(() => void current.window.destroy());
    articleApi.list().then(setArticles, (e) => setError(errorText(e)));
    return unlisten;
  }, []);
  const create = () =>
    articleApi.create().then((a) => setArticles((list) => [{ ...a }, ...list]), (e) => setError(errorText(e)));
  return (
    <div className="workspace">
      <button type="button" onClick={create}>新建文章</button>
      {error && <p role="alert">{error}</p>}
      {articles.length > 0 && (
        <nav aria-label="我的文章">
          <h2>我的文章</h2>
          {articles.map((a) => (
            <button type="button" key={a.id}>{a.title.trim() || "未命名文章"}</button>
          ))}
        </nav>
      )}
    </div>
  );
}
