// Sample articles as the author brings them: pasted or read from a Markdown file, with a
// title the core accepts.
export const MAX_SAMPLE_BYTES = 4 * 1024 * 1024;
export const SAMPLE_TOO_LARGE = "文章大于 4 MB，请粘贴选段。";
const TITLE_UNITS = 40;

// The first line of the body, cut to 40 UTF-16 units; never half of a surrogate pair, which
// the core's JSON reader would refuse.
export function defaultSampleTitle(body: string): string {
  const line = body.trim().split(/\r?\n/, 1)[0] ?? "";
  if (line.length <= TITLE_UNITS) return line;
  const last = line.charCodeAt(TITLE_UNITS - 1);
  const end = last >= 0xd800 && last <= 0xdbff ? TITLE_UNITS - 1 : TITLE_UNITS;
  return line.slice(0, end);
}

export function sampleTitle(title: string, body: string): string {
  return title.trim() || defaultSampleTitle(body);
}

// The file's text as strict UTF-8; a file over 4 MiB is refused before it is read.
export async function readSampleFile(file: Blob): Promise<string> {
  if (file.size > MAX_SAMPLE_BYTES) throw SAMPLE_TOO_LARGE;
  const bytes = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
  return new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
}

export const withoutExtension = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
};

export interface SampleDraft {
  title: string;
  body: string;
  origin: string;
}
