export class Cart {
  private lines: Map<string, number> = new Map();

  add(name: string, count: number): number {
    const next = (this.lines.get(name) ?? 0) + count;
    this.lines.set(name, next);
    return next;
  }

  total(): number {
    let sum = 0;
    for (const count of this.lines.values()) sum += count;
    return sum;
  }
}
