import { useEffect, useState } from "react";
import { errorText, invoke, isDesktopShell, shell } from "./api";

interface ArticleSummary {
  id: string;
  title: string;
  updatedAt: number;
  pendingRecording: string | null;
}

interface Article {
  id: string;
  title: string;
  updatedAt: number;
}

const shownTitle = (title: string) => title.trim() || "未命名文章";

export function App() {
  const [articles, setArticles] = useState<ArticleSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const current = shell();
    if (!current) {
      setArticles([]);
      return;
    }
    // Nothing is pending yet, so a close request closes at once.
    const unlisten = current.window.onCloseRequested(() => {
      void current.window.destroy();
    });
    invoke<ArticleSummary[]>("list_articles").then(setArticles, (e) => setError(errorText(e)));
    return unlisten;
  }, []);

  const create = () => {
    setError(null);
    invoke<Article>("create_article").then(
      (article) =>
        setArticles((list) => [
          { id: article.id, title: article.title, updatedAt: article.updatedAt, pendingRecording: null },
          ...(list ?? []),
        ]),
      (e) => setError(errorText(e)),
    );
  };

  return (
    <main className="app">
      <h1>Velto</h1>
      <p>把口述的想法整理成你自己的文章。</p>
      <button type="button" onClick={create} disabled={!isDesktopShell()}>
        新建文章
      </button>
      {error !== null && <p role="alert">{error}</p>}
      {articles !== null && articles.length > 0 && (
        <nav aria-label="我的文章">
          <h2>我的文章</h2>
          {articles.map((article) => (
            <button type="button" key={article.id}>
              {shownTitle(article.title)}
            </button>
          ))}
        </nav>
      )}
    </main>
  );
}
