export function App() {
  return (
    <main className="app">
      <h1>Velto</h1>
      <p>把口述的想法整理成你自己的文章。</p>
    </main>
  );
}
