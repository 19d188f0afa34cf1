import mark from "./images/mark.svg";

export function Brand() {
  return (
    <div className="brand">
      <img src={mark} alt="" width={32} height={32} />
      <span>Velto</span>
    </div>
  );
}
