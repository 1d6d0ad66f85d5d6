import { Cart } from "../model/cart";

export function checkout(names: string[]): number {
  const cart = new Cart();
  for (const name of names) cart.add(name, 1);
  return cart.total();
}
